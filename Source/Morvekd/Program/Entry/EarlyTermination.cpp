#include "Source/Morvekd/Program/Entry/EarlyTermination.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "CoreUtils/QVMLogging.h"
#include "Platform/RunLoop/RunLoop.h"

namespace Morvekd {

EarlyTermination::EarlyTermination() {
  Platform::RunLoop::BlockSignals({SIGTERM});
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

EarlyTermination::~EarlyTermination() {
  if (fd_ >= 0) ::close(fd_);
}

void EarlyTermination::SleepFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    EndIfPending();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd waiting{fd_, POLLIN, 0};
    if (fd_ < 0) {
      ::usleep(static_cast<useconds_t>(left.count()) * 1000);
      continue;
    }
    (void)::poll(&waiting, 1, static_cast<int>(left.count()));
  }
}

void EarlyTermination::EndIfPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1) EndBySignal();
}

void EarlyTermination::EndBySignal() {
  // The default action, as if SIGTERM had never been blocked: no shutdown steps run.
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the pending SIGTERM is delivered here
  ::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);
}

}  // namespace Morvekd

#include "CoreUtils/QVMLockWithin.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

namespace {

// The pauses between tries grow from 1 ms to 8 ms: a lock root's own writers hold for one write is
// taken soon after it is given back, and a long wait costs a few wake-ups a second.
constexpr std::uint64_t kFirstPause = Platform::TicksFromMilliseconds(1);
constexpr std::uint64_t kLongestPause = Platform::TicksFromMilliseconds(8);

}  // namespace

int QVMLockWithin(int fd, std::uint64_t waitTicks) {
  Platform::Clock& clock = Platform::CurrentClock();
  const std::uint64_t deadline = clock.DeadlineAfter(waitTicks);
  std::uint64_t pause = kFirstPause;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const std::uint64_t now = clock.ContinuousTicks();
    if (now >= deadline) return EWOULDBLOCK;
    clock.SleepUntil(std::min(deadline, Platform::AddTicks(now, pause)));
    pause = std::min(pause * 2, kLongestPause);
  }
}

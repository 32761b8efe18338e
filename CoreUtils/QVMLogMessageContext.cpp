// Capturing the context of a new record on the logging thread.

#include "CoreUtils/QVMLogMessage.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Dispatch.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

// The process and thread ids are system calls; each record needs both, so they are kept, and a
// forked child (whose only thread is the one that forked) takes its own on the way out of fork.
std::atomic<pid_t> gProcessId{0};
thread_local pid_t tThreadId = 0;

void ForgetIdsInChild() {
  gProcessId.store(0, std::memory_order_relaxed);
  tThreadId = 0;
}

pid_t ProcessId() {
  pid_t pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, &ForgetIdsInChild);
    (void)registered;
    pid = ::getpid();
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

pid_t ThreadId() {
  if (tThreadId == 0) tThreadId = static_cast<pid_t>(::syscall(SYS_gettid));
  return tThreadId;
}

}  // namespace

std::shared_ptr<const QVMLogMessage> QVMLogMessage::logMessageWithMessage(std::string message, QVMLogFlagOptions flags,
                                                                          std::optional<std::string> filename,
                                                                          std::uint64_t line,
                                                                          std::optional<std::string> function) {
  const timespec now = Platform::CurrentClock().WallTime();
  const QVMTimeval tv{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec / 1000)};
  QVMTimezone zone;
  std::tm local{};
  if (localtime_r(&now.tv_sec, &local) != nullptr) {
    zone.tz_minuteswest = static_cast<std::int32_t>(-local.tm_gmtoff / 60);
    zone.tz_dsttime = local.tm_isdst > 0 ? 1 : 0;
  }
  const double timestamp = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;

  const pid_t pid = ProcessId();  // first, so the fork handler is in place before a thread id is kept
  const auto threadID = static_cast<std::uint64_t>(ThreadId());
  std::optional<std::string> threadName;
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') threadName = name;

  return initWithMessage(std::move(message), flags, std::move(filename), line, std::move(function), timestamp, tv, zone,
                         threadID, std::move(threadName), Platform::Dispatch::Queue::CurrentLabel(),
                         program_invocation_short_name, static_cast<std::int32_t>(pid));
}

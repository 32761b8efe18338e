#pragma once

// The scheduler state of one thread of this process, so a test can wait until a thread really sleeps
// in a blocking call before it acts, instead of sleeping for a guessed while.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace Testing {

inline pid_t CurrentThreadTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The state letter of thread `tid` ('S' while it sleeps in a blocking call), '?' when unknown.
inline char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits (bounded in real time) until thread `tid` sleeps; false when it never did.
inline bool WaitUntilAsleep(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ThreadState(tid) != 'S') {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace Testing

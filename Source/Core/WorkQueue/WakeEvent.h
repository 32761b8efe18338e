#pragma once
// An auto-reset event: Set wakes one waiter, or the next one to wait. Timed waits go through a
// Platform::Clock, so a test that installs a manual clock decides when they run out.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Platform/Clock/Clock.h"

namespace WorkQueue {

class WakeEvent {
 public:
  void Set() {
    std::lock_guard guard(mutex_);
    signalled_ = true;
    cv_.notify_one();
  }
  void Reset() {
    std::lock_guard guard(mutex_);
    signalled_ = false;
  }
  // Waits without limit and takes the signal.
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
  }
  // Waits until signalled (true, the signal taken) or `clock` reaches `deadlineTicks` (false).
  bool WaitUntil(Platform::Clock& clock, std::uint64_t deadlineTicks) {
    std::unique_lock lock(mutex_);
    const bool signalled = clock.WaitUntil(cv_, lock, deadlineTicks, [this] { return signalled_; });
    signalled_ = false;
    return signalled;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace WorkQueue

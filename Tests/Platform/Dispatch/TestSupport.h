#pragma once
// Small helpers for the dispatch tests: a latch-like counter with a real-time limit, so a broken
// queue fails a test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include "Tests/Support/HangBound.h"

namespace DispatchTest {

class Counter {
 public:
  // Notifies under the lock: the waiter may destroy the counter as soon as it sees the value.
  void Add(int n = 1) {
    std::lock_guard guard(mutex_);
    value_ += n;
    cv_.notify_all();
  }
  int Value() {
    std::lock_guard guard(mutex_);
    return value_;
  }
  // True once the value reached `target` within ten seconds of real time.
  bool WaitFor(int target) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, TestSupport::kHangBound, [&] { return value_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

}  // namespace DispatchTest

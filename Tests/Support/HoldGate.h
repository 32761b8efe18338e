#pragma once
// A gate that the threads of a test double pass through: freely while it is open; while it is held,
// each one waits inside until it is released. Every pass counts as an entry, so a test can wait until
// a thread is inside before it goes on.

#include <chrono>
#include <condition_variable>
#include <mutex>

class HoldGate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // False when fewer than `count` passes began within a minute.
  bool WaitUntilEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= count; });
  }
  int Entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int entered_ = 0;
};

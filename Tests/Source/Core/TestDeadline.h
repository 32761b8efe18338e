#pragma once
// Bounds a test whose fault would be a hang (a join or a wait that never ends): when the scope has not
// ended within its limit, what it was doing is printed and the process aborts, so the regression fails
// at once instead of holding CI until the test's time-out.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class TestDeadline {
 public:
  explicit TestDeadline(std::string what, std::chrono::seconds limit = std::chrono::seconds(120))
      : what_(std::move(what)), limit_(limit), watcher_([this] { Watch(); }) {}
  TestDeadline(const TestDeadline&) = delete;
  TestDeadline& operator=(const TestDeadline&) = delete;
  ~TestDeadline() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    watcher_.join();
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    if (ended_.wait_for(lock, limit_, [this] { return done_; })) return;
    std::fprintf(stderr, "%s: not finished after %lld s, aborting\n", what_.c_str(),
                 static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    std::abort();
  }

  const std::string what_;
  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watcher_;  // last: it starts once everything it reads is constructed
};

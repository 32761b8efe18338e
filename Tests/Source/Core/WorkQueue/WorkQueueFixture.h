#pragma once
// Shared pieces of the work-queue tests: a queue on a manual clock, a gate routines block on, and a
// bounded wait for conditions that other threads make true.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Source/Core/WorkQueue/WorkQueue.h"
#include "Tests/Support/HangBound.h"

namespace WorkQueue {

// Reads an item's cancel state (tests only), so a test can tell that a canceller is waiting.
struct WorkQueueInspector {
  static bool CancelRequested(WorkQueue& queue, _QV_WORK_HANDLE* handle) {
    std::lock_guard guard(queue.lock_);
    return WorkQueue::ItemOf(handle)->cancelRequested;
  }
  // True when every worker is idle and the earliest scheduled item is not yet due: nothing more
  // happens until the clock moves.
  static bool WaitingForTime(WorkQueue& queue) {
    std::lock_guard guard(queue.lock_);
    std::uint64_t top = 0;
    return queue.busyCount_ == 0 && NT_SUCCESS(queue.heap_.Top(&top)) && !WorkQueue::IsDue(top, queue.Now());
  }
  // True when every worker is settled: none busy, none starting and none woken for an item without
  // having run yet. Such a worker counts as neither busy nor idle, and only an idle one is trimmed.
  static bool Settled(WorkQueue& queue) {
    std::lock_guard guard(queue.lock_);
    if (queue.busyCount_ != 0) return false;
    for (std::uint32_t i = 0; i < queue.maximumWorkers_; ++i) {
      if (queue.workers_[i].place == WorkQueue::WorkerPlace::kTaken) return false;
    }
    return true;
  }
};

}  // namespace WorkQueue

namespace WorkQueueTesting {

// Something other threads change; tests wait on it with a generous real-time bound, so a fault shows
// as a failure instead of a hang.
class Signal {
 public:
  void Update(const std::function<void()>& change) {
    {
      std::lock_guard guard(mutex_);
      change();
    }
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, TestSupport::kHangBound, condition);
  }
  std::mutex& Mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A gate routines block on until the test opens it.
class Gate {
 public:
  void Open() {
    signal_.Update([this] { open_ = true; });
  }
  void Pass() {
    (void)signal_.WaitFor([this] { return open_; });
  }

 private:
  Signal signal_;
  bool open_ = false;
};

// The queue's statistics have no notification of their own: they are polled.
using TestSupport::Eventually;

struct Stats {
  std::uint32_t maximum = 0, kept = 0, period = 0, threads = 0, busy = 0;
};

inline Stats StatsOf(WorkQueue::WorkQueue& queue) {
  Stats s;
  queue.GetStats(&s.maximum, &s.kept, &s.period, &s.threads, &s.busy);
  return s;
}

// A queue on a manual clock. The clock is installed before the queue is made and outlives it.
class QueueOnManualClock {
 public:
  explicit QueueOnManualClock(std::uint32_t maximumWorkers, std::uint8_t lockKind = 0)
      : scope_(clock_), queue_(new WorkQueue::WorkQueue(nullptr, lockKind, maximumWorkers)) {
    EXPECT_EQ(queue_->Initialize(), STATUS_SUCCESS);
  }
  ~QueueOnManualClock() { Destroy(); }

  void Destroy() {
    if (queue_ != nullptr) queue_->Release();
    queue_ = nullptr;
  }

  Platform::ManualClock& Clock() { return clock_; }
  WorkQueue::WorkQueue& Queue() { return *queue_; }

 private:
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scope_;
  WorkQueue::WorkQueue* queue_;
};

}  // namespace WorkQueueTesting

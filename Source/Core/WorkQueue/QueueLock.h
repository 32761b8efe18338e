#pragma once
// The one lock of a work queue: an unfair lock (every holder exclusive) or a read-write lock whose
// shared side serves the timer's peek at the schedule and the statistics. It meets BasicLockable and
// SharedLockable, so std::unique_lock, std::shared_lock and std::condition_variable_any take it.

#include <mutex>
#include <shared_mutex>

#include "Source/Core/Sync/UnfairLock.h"

namespace WorkQueue {

class QueueLock {
 public:
  explicit QueueLock(bool unfair) : unfair_(unfair) {}
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

  void lock() {
    if (unfair_) {
      os_unfair_lock_lock(&unfairLock_);
    } else {
      readWrite_.lock();
    }
  }
  void unlock() {
    if (unfair_) {
      os_unfair_lock_unlock(&unfairLock_);
    } else {
      readWrite_.unlock();
    }
  }
  // The unfair lock has no shared side: readers take it exclusively.
  void lock_shared() {
    if (unfair_) {
      os_unfair_lock_lock(&unfairLock_);
    } else {
      readWrite_.lock_shared();
    }
  }
  void unlock_shared() {
    if (unfair_) {
      os_unfair_lock_unlock(&unfairLock_);
    } else {
      readWrite_.unlock_shared();
    }
  }

 private:
  const bool unfair_;
  os_unfair_lock unfairLock_ = OS_UNFAIR_LOCK_INIT;
  std::shared_mutex readWrite_;
};

}  // namespace WorkQueue

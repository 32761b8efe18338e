#pragma once
// The reader-writer lock of the stores and the storage manager: a shared mutex that remembers the
// thread holding it exclusively. It has the member names of std::shared_mutex, so std::unique_lock and
// std::shared_lock work with it. Not recursive.

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "Source/Core/Sync/ThreadIdentity.h"

namespace Stm {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    lock_.lock();
    owner_.store(QvCurrentThreadId(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(0, std::memory_order_relaxed);
    lock_.unlock();
  }
  void lock_shared() { lock_.lock_shared(); }
  void unlock_shared() { lock_.unlock_shared(); }

  // True while the calling thread holds the lock exclusively.
  bool OwnedByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == QvCurrentThreadId(); }

 private:
  std::shared_mutex lock_;
  std::atomic<std::uintptr_t> owner_{0};
};

}  // namespace Stm

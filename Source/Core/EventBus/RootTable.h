#pragma once
// The roots of the threads that are dispatching on one bus: 32 buckets chosen by the CRC-32 of the
// thread id, each a list in ascending thread-id order under its own reader-writer lock. Look-ups take
// the bucket shared; insertion and removal take it exclusive.

#include <atomic>
#include <cstdint>

#include "NtCompat/Status.h"

namespace EventBus {

struct ThrowContext;

class RootTable {
 public:
  static constexpr std::uint32_t kBucketCount = 32;

  RootTable() = default;
  ~RootTable() = default;
  RootTable(const RootTable&) = delete;
  RootTable& operator=(const RootTable&) = delete;

  static std::uint32_t BucketOf(std::uintptr_t threadId);

  // The calling thread's root on this table. Threads with no root on any table skip the look-up.
  ThrowContext* Find(std::uintptr_t threadId);
  // Insert and Remove run on the root's own thread. STATUS_INVALID_PARAMETER when the context's thread
  // already has a root.
  NTSTATUS Insert(ThrowContext* root);
  void Remove(ThrowContext* root);

 private:
  // A reader-writer spin lock: the sections are a few list steps long, and a thread only ever meets
  // another in a bucket when their ids share it.
  class BucketLock {
   public:
    void LockShared();
    void UnlockShared() { word_.fetch_sub(1, std::memory_order_release); }
    void Lock();
    void Unlock() { word_.store(0, std::memory_order_release); }

   private:
    static constexpr std::uint32_t kWriter = 0x80000000u;
    std::atomic<std::uint32_t> word_{0};
  };

  struct alignas(64) Bucket {
    BucketLock lock;
    ThrowContext* head = nullptr;
  };
  static std::uint32_t BucketOfThisThread(std::uintptr_t threadId);
  Bucket buckets_[kBucketCount];
};

}  // namespace EventBus

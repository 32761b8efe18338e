#pragma once
// The roots of the threads that are dispatching on one bus: 32 buckets chosen by the CRC-32 of the
// thread id, each a list in ascending thread-id order under its own reader-writer lock. Look-ups take
// the bucket shared; insertion and removal take it exclusive.

#include <pthread.h>

#include <cstdint>

#include "NtCompat/Status.h"

namespace EventBus {

struct ThrowContext;

class RootTable {
 public:
  static constexpr std::uint32_t kBucketCount = 32;

  RootTable();
  ~RootTable();
  RootTable(const RootTable&) = delete;
  RootTable& operator=(const RootTable&) = delete;

  static std::uint32_t BucketOf(std::uintptr_t threadId);

  ThrowContext* Find(std::uintptr_t threadId);
  // STATUS_INVALID_PARAMETER when the context's thread already has a root.
  NTSTATUS Insert(ThrowContext* root);
  void Remove(ThrowContext* root);

 private:
  struct Bucket {
    pthread_rwlock_t lock;
    ThrowContext* head;
  };
  Bucket buckets_[kBucketCount];
};

}  // namespace EventBus

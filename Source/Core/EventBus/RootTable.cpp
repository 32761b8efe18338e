#include "Source/Core/EventBus/RootTable.h"

#include "Source/Core/EventBus/CpuRelax.h"

#include "Source/Core/EventBus/ThrowContext.h"
#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Core/Sync/ThreadIdentity.h"

namespace EventBus {

namespace {
// Roots the calling thread holds, over every table: only a thread's own throws insert and remove its
// roots, so this mirrors the tables without a lock.
thread_local std::uint32_t rootsOfThisThread = 0;
}  // namespace

void RootTable::BucketLock::LockShared() {
  for (;;) {
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kWriter) == 0 &&
        word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    CpuRelax();
  }
}

void RootTable::BucketLock::Lock() {
  for (;;) {
    std::uint32_t expected = 0;
    if (word_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    CpuRelax();
  }
}

// The bucket of the calling thread, computed once per thread.
std::uint32_t RootTable::BucketOfThisThread(std::uintptr_t threadId) {
  thread_local std::uintptr_t cachedId = 0;
  thread_local std::uint32_t cachedBucket = 0;
  if (cachedId != threadId) {
    cachedBucket = BucketOf(threadId);
    cachedId = threadId;
  }
  return cachedBucket;
}

std::uint32_t RootTable::BucketOf(std::uintptr_t threadId) {
  const std::uint64_t id = threadId;
  return RtlComputeCrc32(0, &id, sizeof id) % kBucketCount;
}

ThrowContext* RootTable::Find(std::uintptr_t threadId) {
  if (rootsOfThisThread == 0 && threadId == QvCurrentThreadId()) return nullptr;
  Bucket& b = buckets_[threadId == QvCurrentThreadId() ? BucketOfThisThread(threadId) : BucketOf(threadId)];
  b.lock.LockShared();
  ThrowContext* at = b.head;
  while (at != nullptr && at->threadId < threadId) at = at->tableNext;
  if (at != nullptr && at->threadId != threadId) at = nullptr;
  b.lock.UnlockShared();
  return at;
}

NTSTATUS RootTable::Insert(ThrowContext* root) {
  root->bucket = BucketOfThisThread(root->threadId);
  Bucket& b = buckets_[root->bucket];
  b.lock.Lock();
  ThrowContext** link = &b.head;
  while (*link != nullptr && (*link)->threadId < root->threadId) link = &(*link)->tableNext;
  NTSTATUS status = STATUS_SUCCESS;
  if (*link != nullptr && (*link)->threadId == root->threadId) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    root->tableNext = *link;
    *link = root;
    ++rootsOfThisThread;
  }
  b.lock.Unlock();
  return status;
}

void RootTable::Remove(ThrowContext* root) {
  Bucket& b = buckets_[root->bucket];
  b.lock.Lock();
  for (ThrowContext** link = &b.head; *link != nullptr; link = &(*link)->tableNext) {
    if (*link == root) {
      *link = root->tableNext;
      --rootsOfThisThread;
      break;
    }
  }
  root->tableNext = nullptr;
  b.lock.Unlock();
}

}  // namespace EventBus

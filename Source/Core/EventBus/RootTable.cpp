#include "Source/Core/EventBus/RootTable.h"

#include "Source/Core/EventBus/ThrowContext.h"
#include "Source/Core/Identifiers/Crc32.h"

namespace EventBus {

RootTable::RootTable() {
  for (Bucket& b : buckets_) {
    pthread_rwlock_init(&b.lock, nullptr);
    b.head = nullptr;
  }
}

RootTable::~RootTable() {
  for (Bucket& b : buckets_) pthread_rwlock_destroy(&b.lock);
}

std::uint32_t RootTable::BucketOf(std::uintptr_t threadId) {
  const std::uint64_t id = threadId;
  return RtlComputeCrc32(0, &id, sizeof id) % kBucketCount;
}

ThrowContext* RootTable::Find(std::uintptr_t threadId) {
  Bucket& b = buckets_[BucketOf(threadId)];
  pthread_rwlock_rdlock(&b.lock);
  ThrowContext* at = b.head;
  while (at != nullptr && at->threadId < threadId) at = at->tableNext;
  if (at != nullptr && at->threadId != threadId) at = nullptr;
  pthread_rwlock_unlock(&b.lock);
  return at;
}

NTSTATUS RootTable::Insert(ThrowContext* root) {
  Bucket& b = buckets_[BucketOf(root->threadId)];
  pthread_rwlock_wrlock(&b.lock);
  ThrowContext** link = &b.head;
  while (*link != nullptr && (*link)->threadId < root->threadId) link = &(*link)->tableNext;
  NTSTATUS status = STATUS_SUCCESS;
  if (*link != nullptr && (*link)->threadId == root->threadId) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    root->tableNext = *link;
    *link = root;
  }
  pthread_rwlock_unlock(&b.lock);
  return status;
}

void RootTable::Remove(ThrowContext* root) {
  Bucket& b = buckets_[BucketOf(root->threadId)];
  pthread_rwlock_wrlock(&b.lock);
  for (ThrowContext** link = &b.head; *link != nullptr; link = &(*link)->tableNext) {
    if (*link == root) {
      *link = root->tableNext;
      break;
    }
  }
  root->tableNext = nullptr;
  pthread_rwlock_unlock(&b.lock);
}

}  // namespace EventBus

#include "Source/Core/Containers/HashTable.h"

#include "Source/Core/Memory/CacheAligned.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Sync/ThreadIdentity.h"

#include <new>

namespace Utils {

namespace {
constexpr std::uint32_t kHashTableTag = PoolTag("QVht");
}

HashTable::~HashTable() { FreeBuckets(buckets_, bucketCount_); }

NTSTATUS HashTable::AllocateBuckets(std::uint32_t count, HashBucket** buckets) {
  std::uint32_t bytes = 0;
  void* block = nullptr;
  if (cacheAligned_) {
    const NTSTATUS status = QvGetCacheBufferAlignedLength(sizeof(HashBucket), count, &bytes);
    if (!NT_SUCCESS(status)) return status;
    block = QvAllocateCacheAlignedBuffer(NonPagedPool, bytes);
  } else {
    if (__builtin_mul_overflow(std::uint32_t{sizeof(HashBucket)}, count, &bytes)) return STATUS_INTEGER_OVERFLOW;
    block = AllocatePool(NonPagedPool, bytes, kHashTableTag);
  }
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* first = static_cast<HashBucket*>(block);
  for (std::uint32_t i = 0; i < count; ++i) {
    HashBucket* bucket = new (BucketAt(first, i)) HashBucket;
    InitializeListHead(&bucket->Head);
    if (unfairLocks_) {
      bucket->Lock.Unfair = OS_UNFAIR_LOCK_INIT;
    } else {
      bucket->Lock.ReadWrite = ReadWriteWord{0, 0};
    }
    bucket->ExclusiveOwner.store(0, std::memory_order_relaxed);
    bucket->Count.store(0, std::memory_order_relaxed);
  }
  *buckets = first;
  return STATUS_SUCCESS;
}

void HashTable::FreeBuckets(HashBucket* buckets, std::uint32_t count) {
  if (buckets == nullptr) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    HashBucket* bucket = BucketAt(buckets, i);
    if (unfairLocks_) pthread_mutex_destroy(&bucket->Lock.Unfair.Mutex);
    bucket->~HashBucket();
  }
  FreePool(buckets, kHashTableTag);
}

NTSTATUS HashTable::Initialize(IHashValue* hashProvider, std::uint32_t bucketCount, bool cacheAligned,
                               bool unfairLocks) {
  if (hashProvider == nullptr || bucketCount == 0) return STATUS_INVALID_PARAMETER;
  if (buckets_ != nullptr) return STATUS_UNSUCCESSFUL;  // already initialised
  hashProvider_ = hashProvider;
  cacheAligned_ = cacheAligned;
  unfairLocks_ = unfairLocks;
  std::uint32_t stride = sizeof(HashBucket);
  if (cacheAligned && !NT_SUCCESS(QvGetCacheAlignedElementLength(stride, &stride))) return STATUS_INTEGER_OVERFLOW;
  bucketStride_ = stride;
  HashBucket* buckets = nullptr;
  const NTSTATUS status = AllocateBuckets(bucketCount, &buckets);
  if (!NT_SUCCESS(status)) return status;
  buckets_ = buckets;
  SetCount(bucketCount);
  return STATUS_SUCCESS;
}

bool HashTable::ReadyToGrow() const {
  std::uint64_t elements = 0;
  for (std::uint32_t i = 0; i < bucketCount_; ++i)
    elements += BucketAt(buckets_, i)->Count.load(std::memory_order_relaxed);
  return elements * 4 >= std::uint64_t{bucketCount_} * targetDepth_.load(std::memory_order_relaxed);
}

void HashTable::ReleaseTableLockSharedAndGrow() {
  if (!ReadyToGrow()) {
    resizeWanted_.store(false, std::memory_order_relaxed);
    tableLock_.UnlockShared();
    return;
  }
  tableLock_.UnlockShared();
  tableLock_.Lock();
  tableExclusiveOwner_.store(QvCurrentThreadId(), std::memory_order_relaxed);
  // Another thread may have grown the table between the two locks.
  if (resizeWanted_.exchange(false, std::memory_order_relaxed) && bucketCount_ <= UINT32_MAX / 2) {
    Rehash(bucketCount_ * 2);  // without memory the table stays as it is
  }
  tableExclusiveOwner_.store(0, std::memory_order_relaxed);
  tableLock_.Unlock();
}

NTSTATUS HashTable::SetBucketCount(std::uint32_t count) {
  if (count == 0) return STATUS_INVALID_PARAMETER;
  if (buckets_ == nullptr) return STATUS_UNSUCCESSFUL;
  tableLock_.Lock();
  tableExclusiveOwner_.store(QvCurrentThreadId(), std::memory_order_relaxed);
  const NTSTATUS status = Rehash(count);
  tableExclusiveOwner_.store(0, std::memory_order_relaxed);
  tableLock_.Unlock();
  return status;
}

NTSTATUS HashTable::Rehash(std::uint32_t count) {
  HashBucket* buckets = nullptr;
  const NTSTATUS status = AllocateBuckets(count, &buckets);
  if (!NT_SUCCESS(status)) return status;
  // Old buckets in order, each from head to tail, appended at the new buckets' tails: elements that
  // share a new bucket keep their relative order.
  for (std::uint32_t i = 0; i < bucketCount_; ++i) {
    LIST_ENTRY* head = &BucketAt(buckets_, i)->Head;
    while (!IsListEmpty(head)) {
      LIST_ENTRY* element = RemoveHeadList(head);
      HashBucket* target =
          BucketAt(buckets, static_cast<std::uint32_t>(hashProvider_->ComputeHashByValue(element) % count));
      InsertTailList(&target->Head, element);
      target->Count.fetch_add(1, std::memory_order_relaxed);
    }
  }
  FreeBuckets(buckets_, bucketCount_);
  buckets_ = buckets;
  SetCount(count);
  return STATUS_SUCCESS;
}

NTSTATUS HashTable::GetBucketByKey(const void* key, HashBucket** bucket) {
  if (hashProvider_ == nullptr) {
    *bucket = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return GetBucketByHashValue(hashProvider_->ComputeHashByKey(key), bucket);
}

NTSTATUS HashTable::FindElement(HashBucket* bucket, const void* key, IHashCompare* comparer, LIST_ENTRY** element) {
  *element = nullptr;
  for (LIST_ENTRY* entry = bucket->Head.Flink; entry != &bucket->Head; entry = entry->Flink) {
    const std::uint32_t result = comparer->Compare(entry, key);
    if (result == kHashCompareEqual) {
      *element = entry;
      return STATUS_SUCCESS;
    }
    if (result == kHashCompareStop) break;
  }
  return STATUS_NOT_FOUND;
}

std::uint32_t HashTable::InsertElement(HashBucket* bucket, IHashCompare* comparer, LIST_ENTRY* element) {
  if (IsListEmpty(&bucket->Head)) {
    InsertHeadList(&bucket->Head, element);
  } else {
    comparer->Insert(&bucket->Head, element);
  }
  const std::uint32_t count = bucket->Count.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint32_t target = targetDepth_.load(std::memory_order_relaxed);
  if (target != 0 && count > target && bucketCount_ <= kMaximumGrowableBucketCount) {
    resizeWanted_.store(true, std::memory_order_relaxed);
  }
  return count;
}

void HashTable::RemoveElement(HashBucket* bucket, LIST_ENTRY* element) {
  RemoveEntryList(element);
  bucket->Count.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace Utils

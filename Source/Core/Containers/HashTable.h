#pragma once
// Intrusive hash table with a lock per bucket and growth by doubling. Elements are the caller's
// records, linked through a LIST_ENTRY; the caller supplies hashing (IHashValue) and the order within
// a bucket (IHashCompare).
//
// Locking protocol: take the table lock shared, find the bucket, take its lock shared or exclusive,
// work on the bucket, release the bucket lock, then release the table lock. Growth happens in
// ReleaseTableLockShared under the table lock taken exclusively, so no bucket lock is held while the
// buckets are replaced. Lock order: table lock, then bucket lock. The table lock is not recursive: a
// thread takes it shared once at a time.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Source/Core/Sync/ReadMostlyLock.h"
#include "Source/Core/Sync/ReadWriteWord.h"
#include "Source/Core/Sync/ThreadIdentity.h"
#include "Source/Core/Sync/UnfairLock.h"


#include <atomic>
#include <cstdint>

namespace Utils {

class IHashValue {
 public:
  virtual std::uint64_t ComputeHashByValue(LIST_ENTRY* element) = 0;
  virtual std::uint64_t ComputeHashByKey(const void* key) = 0;

 protected:
  ~IHashValue() = default;
};

// Compare results of IHashCompare::Compare.
constexpr std::uint32_t kHashCompareStop = 1;   // the element sorts after the key: stop searching
constexpr std::uint32_t kHashCompareEqual = 2;  // the element matches the key

class IHashCompare {
 public:
  // kHashCompareEqual, kHashCompareStop, or anything else to go on.
  virtual std::uint32_t Compare(LIST_ENTRY* element, const void* key) = 0;
  // Links `element` into the (non-empty) bucket list at its place in the bucket's order.
  virtual void Insert(LIST_ENTRY* bucketHead, LIST_ENTRY* element) = 0;

 protected:
  ~IHashCompare() = default;
};

struct HashBucket {
  LIST_ENTRY Head;
  union {
    ReadWriteWord ReadWrite;
    os_unfair_lock Unfair;
  } Lock;
  std::atomic<std::uintptr_t> ExclusiveOwner;
  std::atomic<std::uint32_t> Count;
};

class IHashTable {
 public:
  virtual NTSTATUS Initialize(IHashValue* hashProvider, std::uint32_t bucketCount, bool cacheAligned,
                              bool unfairLocks) = 0;
  virtual ~IHashTable() = default;
  virtual void AcquireTableLockShared() = 0;
  virtual void ReleaseTableLockShared() = 0;
  virtual std::uint32_t GetBucketCount() = 0;
  virtual void SetTargetBucketDepth(std::uint32_t depth) = 0;
  virtual std::uint32_t GetBucketDepth(HashBucket* bucket) = 0;
  virtual NTSTATUS SetBucketCount(std::uint32_t count) = 0;
  virtual NTSTATUS GetBucketByKey(const void* key, HashBucket** bucket) = 0;
  virtual std::uint64_t GetHashValueByKey(const void* key) = 0;
  virtual NTSTATUS GetBucketByHashValue(std::uint64_t hash, HashBucket** bucket) = 0;
  virtual void AcquireBucketLockShared(HashBucket* bucket) = 0;
  virtual void AcquireBucketLockExclusive(HashBucket* bucket) = 0;
  virtual void ReleaseBucketLock(HashBucket* bucket) = 0;
  virtual NTSTATUS FindElement(HashBucket* bucket, const void* key, IHashCompare* comparer, LIST_ENTRY** element) = 0;
  virtual std::uint32_t InsertElement(HashBucket* bucket, IHashCompare* comparer, LIST_ENTRY* element) = 0;
  virtual void RemoveElement(HashBucket* bucket, LIST_ENTRY* element) = 0;
  virtual void GetBucketList(HashBucket* bucket, LIST_ENTRY** head) = 0;
};

class HashTable final : public IHashTable {
 public:
  // Growth stops once the table has more buckets than this.
  static constexpr std::uint32_t kMaximumGrowableBucketCount = 8192;

  HashTable() = default;
  ~HashTable() override;
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // Buckets are rounded to whole cache lines when `cacheAligned`; with `unfairLocks` each bucket has
  // one mutex for shared and exclusive use. STATUS_INSUFFICIENT_RESOURCES without memory,
  // STATUS_INVALID_PARAMETER for no provider or no buckets.
  NTSTATUS Initialize(IHashValue* hashProvider, std::uint32_t bucketCount, bool cacheAligned,
                      bool unfairLocks) override;
  // The lock calls and the bucket look-up are inline: a caller through this final class pays no call
  // for them on its every operation.
  void AcquireTableLockShared() override { tableLock_.LockShared(); }
  // May grow the table (see the file comment); the caller holds no bucket lock.
  void ReleaseTableLockShared() override {
    if (resizeWanted_.load(std::memory_order_relaxed)) [[unlikely]] {
      ReleaseTableLockSharedAndGrow();
      return;
    }
    tableLock_.UnlockShared();
  }
  std::uint32_t GetBucketCount() override { return bucketCount_; }
  // 0 turns growth off.
  void SetTargetBucketDepth(std::uint32_t depth) override { targetDepth_.store(depth, std::memory_order_relaxed); }
  std::uint32_t GetBucketDepth(HashBucket* bucket) override { return bucket->Count.load(std::memory_order_relaxed); }
  // Rehashes every element into `count` buckets, taking the table lock exclusively: the caller must
  // not hold it. No memory: STATUS_INSUFFICIENT_RESOURCES and the table unchanged.
  NTSTATUS SetBucketCount(std::uint32_t count) override;
  NTSTATUS GetBucketByKey(const void* key, HashBucket** bucket) override;
  std::uint64_t GetHashValueByKey(const void* key) override { return hashProvider_->ComputeHashByKey(key); }
  NTSTATUS GetBucketByHashValue(std::uint64_t hash, HashBucket** bucket) override {
    if (buckets_ == nullptr) [[unlikely]] {
      *bucket = nullptr;
      return STATUS_UNSUCCESSFUL;
    }
    *bucket = BucketAt(buckets_, BucketIndex(hash));
    return STATUS_SUCCESS;
  }
  void AcquireBucketLockShared(HashBucket* bucket) override {
    if (unfairLocks_) {
      os_unfair_lock_lock(&bucket->Lock.Unfair);
    } else {
      ReadWriteWordLockShared(&bucket->Lock.ReadWrite);
    }
  }
  void AcquireBucketLockExclusive(HashBucket* bucket) override {
    if (unfairLocks_) {
      os_unfair_lock_lock(&bucket->Lock.Unfair);
    } else {
      ReadWriteWordLockExclusive(&bucket->Lock.ReadWrite);
    }
    bucket->ExclusiveOwner.store(QvCurrentThreadId(), std::memory_order_relaxed);
  }
  void ReleaseBucketLock(HashBucket* bucket) override {
    if (bucket->ExclusiveOwner.load(std::memory_order_relaxed) == QvCurrentThreadId()) {
      bucket->ExclusiveOwner.store(0, std::memory_order_relaxed);
    }
    if (unfairLocks_) {
      os_unfair_lock_unlock(&bucket->Lock.Unfair);
    } else {
      ReadWriteWordUnlock(&bucket->Lock.ReadWrite);
    }
  }
  // STATUS_NOT_FOUND (and null) when no element matches.
  NTSTATUS FindElement(HashBucket* bucket, const void* key, IHashCompare* comparer, LIST_ENTRY** element) override;
  // The bucket's new element count. The caller holds the bucket lock exclusively.
  std::uint32_t InsertElement(HashBucket* bucket, IHashCompare* comparer, LIST_ENTRY* element) override;
  void RemoveElement(HashBucket* bucket, LIST_ENTRY* element) override;
  void GetBucketList(HashBucket* bucket, LIST_ENTRY** head) override { *head = &bucket->Head; }

 private:
  // hash % bucketCount_. A hash of 32 bits (every user's so far) takes two multiplications instead of
  // a division: the remainder computed directly from a 64-bit reciprocal kept beside the count, exact
  // for every 32-bit dividend and divisor.
  std::uint32_t BucketIndex(std::uint64_t hash) const {
    if (hash <= UINT32_MAX) [[likely]] {
      const std::uint64_t fraction = bucketReciprocal_ * static_cast<std::uint32_t>(hash);
      return static_cast<std::uint32_t>((static_cast<unsigned __int128>(fraction) * bucketCount_) >> 64);
    }
    return static_cast<std::uint32_t>(hash % bucketCount_);
  }
  void SetCount(std::uint32_t count) {
    bucketCount_ = count;
    bucketReciprocal_ = UINT64_MAX / count + 1;
  }
  HashBucket* BucketAt(HashBucket* buckets, std::uint32_t index) const {
    return reinterpret_cast<HashBucket*>(reinterpret_cast<char*>(buckets) + std::size_t{bucketStride_} * index);
  }
  void ReleaseTableLockSharedAndGrow();
  NTSTATUS AllocateBuckets(std::uint32_t count, HashBucket** buckets);
  void FreeBuckets(HashBucket* buckets, std::uint32_t count);
  NTSTATUS Rehash(std::uint32_t count);  // table lock held exclusively
  bool ReadyToGrow() const;

  IHashValue* hashProvider_ = nullptr;
  std::uint32_t bucketCount_ = 0;
  std::uint64_t bucketReciprocal_ = 0;  // UINT64_MAX / bucketCount_ + 1 (SetCount)
  HashBucket* buckets_ = nullptr;
  bool cacheAligned_ = false;
  bool unfairLocks_ = false;
  std::uint32_t bucketStride_ = 0;
  std::atomic<std::uint32_t> targetDepth_{0};
  std::atomic<bool> resizeWanted_{false};
  // Taken shared by every operation and exclusively only to replace the buckets: readers must not
  // share one cache line.
  ReadMostlyLock tableLock_;
  std::atomic<std::uintptr_t> tableExclusiveOwner_{0};
};

}  // namespace Utils

#pragma once
// A hash table of tuple-keyed records (instances or wildcard entries) on the core's hash-table service:
// hashed with the tuple bucket hash, kept in tuple order within a bucket.

#include "NtCompat/ListEntry.h"
#include "Source/Core/Containers/HashTable.h"
#include "Source/Engine/Correlators/Tuple.h"

#include <cstdint>

namespace Correlators {

class TupleTable final : Utils::IHashValue, Utils::IHashCompare {
 public:
  // The key tuple of the record linked by `element`.
  using KeyOf = const _QV_CORRELATOR_TUPLE* (*)(LIST_ENTRY* element);

  static constexpr std::uint32_t kInitialBuckets = 12;
  static constexpr std::uint32_t kTargetDepth = 20;

  explicit TupleTable(KeyOf keyOf) : keyOf_(keyOf) {}
  NTSTATUS Initialize();

  Utils::HashTable& Table() { return table_; }
  // The bucket a tuple hashes to; the caller holds the table lock.
  std::uint32_t BucketIndex(const _QV_CORRELATOR_TUPLE* key) { return ComputeHashValueByIndex(key) % table_.GetBucketCount(); }
  Utils::HashBucket* Bucket(const _QV_CORRELATOR_TUPLE* key);
  // The same for a tuple whose bucket hash (ComputeHashValueByIndex) the caller already has.
  std::uint32_t BucketIndexOf(std::uint32_t hash) { return hash % table_.GetBucketCount(); }
  Utils::HashBucket* BucketOf(std::uint32_t hash) {
    Utils::HashBucket* bucket = nullptr;
    table_.GetBucketByHashValue(hash, &bucket);
    return bucket;
  }
  // The record with an equal key in `bucket`, or null; the caller holds the bucket lock.
  LIST_ENTRY* Find(Utils::HashBucket* bucket, const _QV_CORRELATOR_TUPLE* key);
  // The caller holds the bucket lock exclusively.
  void Insert(Utils::HashBucket* bucket, LIST_ENTRY* element) { table_.InsertElement(bucket, this, element); }
  void Remove(Utils::HashBucket* bucket, LIST_ENTRY* element) { table_.RemoveElement(bucket, element); }

 private:
  std::uint64_t ComputeHashByValue(LIST_ENTRY* element) override { return ComputeHashValueByIndex(keyOf_(element)); }
  std::uint64_t ComputeHashByKey(const void* key) override {
    return ComputeHashValueByIndex(static_cast<const _QV_CORRELATOR_TUPLE*>(key));
  }
  std::uint32_t Compare(LIST_ENTRY* element, const void* key) override;
  void Insert(LIST_ENTRY* bucketHead, LIST_ENTRY* element) override;

  KeyOf keyOf_;
  Utils::HashTable table_;
};

}  // namespace Correlators

#pragma once
// A hash table of tuple-keyed records (instances or wildcard entries) on the core's hash-table service:
// hashed with the tuple bucket hash, kept in tuple order within a bucket.

#include "NtCompat/ListEntry.h"
#include "Source/Core/Containers/HashTable.h"
#include "Source/Engine/Correlators/Tuple.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Correlators {

class TupleTable final : Utils::IHashValue, Utils::IHashCompare {
 public:
  // Where a record keeps, counted from its link, the pointer to its key tuple and the key's bucket hash
  // (ComputeHashValueByIndex, set when the record is made).
  struct RecordLayout {
    std::size_t Key;
    std::size_t Hash;
  };

  static constexpr std::uint32_t kInitialBuckets = 12;
  static constexpr std::uint32_t kTargetDepth = 20;

  explicit TupleTable(RecordLayout layout) : layout_(layout) {}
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
  // The record with an equal key in `bucket`, or null; the caller holds the bucket lock. `hash` is the
  // key's bucket hash: records of another hash are passed over without reading their keys.
  LIST_ENTRY* Find(Utils::HashBucket* bucket, const _QV_CORRELATOR_TUPLE* key, std::uint32_t hash) {
    for (LIST_ENTRY* at = bucket->Head.Flink; at != &bucket->Head; at = at->Flink) {
      if (HashOf(at) == hash && QvTupleCompare(KeyOf(at), key) == kTupleEqual) return at;
    }
    return nullptr;
  }
  LIST_ENTRY* Find(Utils::HashBucket* bucket, const _QV_CORRELATOR_TUPLE* key) {
    return Find(bucket, key, ComputeHashValueByIndex(key));
  }
  // The caller holds the bucket lock exclusively.
  void Insert(Utils::HashBucket* bucket, LIST_ENTRY* element) { table_.InsertElement(bucket, this, element); }
  void Remove(Utils::HashBucket* bucket, LIST_ENTRY* element) { table_.RemoveElement(bucket, element); }

 private:
  const _QV_CORRELATOR_TUPLE* KeyOf(LIST_ENTRY* element) const {
    const _QV_CORRELATOR_TUPLE* key;
    std::memcpy(&key, reinterpret_cast<const std::uint8_t*>(element) + layout_.Key, sizeof key);
    return key;
  }
  std::uint32_t HashOf(LIST_ENTRY* element) const {
    std::uint32_t hash;
    std::memcpy(&hash, reinterpret_cast<const std::uint8_t*>(element) + layout_.Hash, sizeof hash);
    return hash;
  }

  std::uint64_t ComputeHashByValue(LIST_ENTRY* element) override { return HashOf(element); }
  std::uint64_t ComputeHashByKey(const void* key) override {
    return ComputeHashValueByIndex(static_cast<const _QV_CORRELATOR_TUPLE*>(key));
  }
  std::uint32_t Compare(LIST_ENTRY* element, const void* key) override;
  void Insert(LIST_ENTRY* bucketHead, LIST_ENTRY* element) override;

  RecordLayout layout_;
  Utils::HashTable table_;
};

}  // namespace Correlators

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
  // Where a record keeps, counted from its link, the pointer to its key tuple, the key's bucket hash
  // (ComputeHashValueByIndex) and its sort key (QvTupleSortKey), both set when the record is made.
  struct RecordLayout {
    std::size_t Key;
    std::size_t Hash;
    std::size_t SortKey;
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
  // The record with an equal key in `bucket`, or null; the caller holds the bucket lock. Records are
  // in key order, so the search starts from the end of the list nearer the key (judged by the sort
  // keys of the first and last records, read together) and stops at the first record past it. It
  // decides by the sort keys the records keep next to their links, reading a record's key only when
  // the sort keys tie. Every step of a list walk waits for the record before it; starting from the
  // nearer end halves the steps of a search on average.
  LIST_ENTRY* Find(Utils::HashBucket* bucket, const _QV_CORRELATOR_TUPLE* key) {
    LIST_ENTRY* const head = &bucket->Head;
    LIST_ENTRY* const first = head->Flink;
    if (first == head) return nullptr;
    LIST_ENTRY* const last = head->Blink;
    const TupleSortKey wanted = QvTupleSortKey(key);
    const TupleSortKey low = SortKeyOf(first);
    const TupleSortKey high = SortKeyOf(last);
    if (Before(wanted, low) || Before(high, wanted)) return nullptr;
    const bool backward = Position(wanted) - Position(low) > Position(high) - Position(wanted);
    return backward ? Walk<true>(head, last, key, wanted) : Walk<false>(head, first, key, wanted);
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
  // From `start` along the list (Backward: through the Blink links, from the tail) up to the first
  // record past the key.
  template <bool Backward>
  LIST_ENTRY* Walk(LIST_ENTRY* head, LIST_ENTRY* start, const _QV_CORRELATOR_TUPLE* key,
                   const TupleSortKey& wanted) const {
    const bool shortKey = key->Length <= kTupleHeaderSize + 8;
    for (LIST_ENTRY* at = start; at != head; at = Backward ? at->Blink : at->Flink) {
      const TupleSortKey mine = SortKeyOf(at);
      if (mine.Shape != wanted.Shape || mine.Head != wanted.Head) {
        if (Backward ? Before(mine, wanted) : Before(wanted, mine)) break;
        continue;
      }
      if (shortKey) return at;
      const std::uint32_t order = QvTupleCompare(KeyOf(at), key);
      if (order == kTupleEqual) return at;
      if (order == (Backward ? kTupleLess : kTupleGreater)) break;
    }
    return nullptr;
  }
  // A sort key as one 128-bit number, whose order is the sort keys' order.
  static unsigned __int128 Position(const TupleSortKey& key) {
    return static_cast<unsigned __int128>(key.Shape) << 64 | key.Head;
  }
  // The sort keys' order, which is the tuples' order where they differ.
  static bool Before(const TupleSortKey& a, const TupleSortKey& b) {
    return a.Shape != b.Shape ? a.Shape < b.Shape : a.Head < b.Head;
  }
  TupleSortKey SortKeyOf(LIST_ENTRY* element) const {
    TupleSortKey key;
    std::memcpy(&key, reinterpret_cast<const std::uint8_t*>(element) + layout_.SortKey, sizeof key);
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

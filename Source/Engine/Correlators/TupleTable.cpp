#include "Source/Engine/Correlators/TupleTable.h"

namespace Correlators {

NTSTATUS TupleTable::Initialize() {
  const NTSTATUS status = table_.Initialize(this, kInitialBuckets, true, false);
  if (NT_SUCCESS(status)) table_.SetTargetBucketDepth(kTargetDepth);
  return status;
}

Utils::HashBucket* TupleTable::Bucket(const _QV_CORRELATOR_TUPLE* key) {
  Utils::HashBucket* bucket = nullptr;
  table_.GetBucketByKey(key, &bucket);
  return bucket;
}

// The bucket's own walk, as the hash table's search would do it (records in tuple order, stop at the
// first that sorts after the key), without a virtual call per record.
LIST_ENTRY* TupleTable::Find(Utils::HashBucket* bucket, const _QV_CORRELATOR_TUPLE* key) {
  for (LIST_ENTRY* at = bucket->Head.Flink; at != &bucket->Head; at = at->Flink) {
    const std::uint32_t order = QvTupleCompare(keyOf_(at), key);
    if (order == kTupleEqual) return at;
    if (order == kTupleGreater) break;
  }
  return nullptr;
}

std::uint32_t TupleTable::Compare(LIST_ENTRY* element, const void* key) {
  const std::uint32_t order = QvTupleCompare(keyOf_(element), static_cast<const _QV_CORRELATOR_TUPLE*>(key));
  if (order == kTupleEqual) return Utils::kHashCompareEqual;
  return order == kTupleGreater ? Utils::kHashCompareStop : 0;
}

// Before the first record that sorts after the new one, else at the tail.
void TupleTable::Insert(LIST_ENTRY* bucketHead, LIST_ENTRY* element) {
  const _QV_CORRELATOR_TUPLE* key = keyOf_(element);
  LIST_ENTRY* at = bucketHead->Flink;
  while (at != bucketHead && QvTupleCompare(keyOf_(at), key) != kTupleGreater) at = at->Flink;
  InsertTailList(at, element);
}

}  // namespace Correlators

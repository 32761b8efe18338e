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

std::uint32_t TupleTable::Compare(LIST_ENTRY* element, const void* key) {
  const std::uint32_t order = QvTupleCompare(KeyOf(element), static_cast<const _QV_CORRELATOR_TUPLE*>(key));
  if (order == kTupleEqual) return Utils::kHashCompareEqual;
  return order == kTupleGreater ? Utils::kHashCompareStop : 0;
}

// Before the first record that sorts after the new one, else at the tail.
void TupleTable::Insert(LIST_ENTRY* bucketHead, LIST_ENTRY* element) {
  const _QV_CORRELATOR_TUPLE* key = KeyOf(element);
  LIST_ENTRY* at = bucketHead->Flink;
  while (at != bucketHead && QvTupleCompare(KeyOf(at), key) != kTupleGreater) at = at->Flink;
  InsertTailList(at, element);
}

}  // namespace Correlators

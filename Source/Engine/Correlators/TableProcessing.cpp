#include "Source/Engine/Correlators/TableProcessing.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/LockArray.h"

#include <cstring>
#include <vector>

namespace Correlators {

using namespace Layout;

namespace {

constexpr std::uint32_t kWildcardTag = PoolTag("QVcw");

void DestroyEntry(_QV_WILDCARD_INSTANCE* entry) {
  QvTupleFree(nullptr, entry->Tuple);
  FreePool(entry, kWildcardTag);
}

// Unlinks a reference from its entry under the entry's bucket lock; the entry goes when it empties.
void UnlinkReference(TupleTable& table, Utils::HashBucket* bucket, _QV_WILDCARD_REFERENCE* reference) {
  RemoveEntryList(&reference->EntryLink);
  _QV_WILDCARD_INSTANCE* entry = reference->Entry;
  if (IsListEmpty(&entry->References)) {
    table.Remove(bucket, &entry->Link);
    DestroyEntry(entry);
  }
}

void ProcessCorrelator(CorrelatorTables& tables, _QV_CORRELATOR_INSTANCE* instance, TransitionStep step,
                       void* stepContext, LIST_ENTRY* removals) {
  TupleTable* table = tables.Instances(instance->Key->TableIndex);
  if (table == nullptr) return;
  table->Table().AcquireTableLockShared();
  Utils::HashBucket* bucket = table->BucketOf(instance->Hash);
  table->Table().AcquireBucketLockExclusive(bucket);
  if ((instance->Flags & kInstanceRemoved) == 0) {
    if (instance->State != 0 && !NT_SUCCESS(step(stepContext, instance))) instance->State = 0;
    if (instance->State == 0) RemoveInstance(*table, bucket, instance, removals);
  }
  table->Table().ReleaseBucketLock(bucket);
  table->Table().ReleaseTableLockShared();
}

}  // namespace

void RemoveInstance(TupleTable& table, Utils::HashBucket* bucket, _QV_CORRELATOR_INSTANCE* instance, LIST_ENTRY* removals) {
  if ((instance->Flags & kInstanceRemoved) != 0) return;
  table.Remove(bucket, &instance->Link);
  instance->Flags |= kInstanceRemoved;
  if ((instance->Flags & kInstanceNew) == 0) InsertTailList(removals, &instance->Link);
}

NTSTATUS EnlistCorrelator(const TableContext& context, std::uint16_t lookupIndex, _QV_CORRELATOR_INSTANCE* instance) {
  const std::uint8_t* lookup = context.Lookups + std::size_t{lookupIndex} * kLookupSize;
  if (LoadU16(lookup + kLookupEnlistmentCount) == 0) return STATUS_SUCCESS;
  LockArray locks(LockArray::Kind::Wildcard);
  NTSTATUS status = locks.BuildEnlistments(*context.Image, lookup, instance->Key, *context.Tables);
  if (!NT_SUCCESS(status)) return status;
  locks.Lock();
  std::vector<_QV_WILDCARD_REFERENCE*> made;
  made.reserve(locks.Entries().size());
  for (LockArray::Entry& e : locks.Entries()) {
    auto* reference = static_cast<_QV_WILDCARD_REFERENCE*>(AllocatePool(NonPagedPool, sizeof(_QV_WILDCARD_REFERENCE), kWildcardTag));
    if (reference == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    reference->Instance = instance;
    reference->Hash = e.Hash;
    reference->Table = e.Tuple->TableIndex;
    LIST_ENTRY* found = e.Table->Find(e.Bucket, e.Tuple);
    _QV_WILDCARD_INSTANCE* entry = found != nullptr ? CONTAINING_RECORD(found, _QV_WILDCARD_INSTANCE, Link) : nullptr;
    if (entry == nullptr) {
      entry = static_cast<_QV_WILDCARD_INSTANCE*>(AllocatePool(NonPagedPool, sizeof(_QV_WILDCARD_INSTANCE), kWildcardTag));
      if (entry != nullptr) {
        status = QvTupleDuplicate(nullptr, e.Tuple, e.Tuple->TableIndex, &entry->Tuple);
        if (!NT_SUCCESS(status)) {
          FreePool(entry, kWildcardTag);
          entry = nullptr;
        }
      } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
      if (entry == nullptr) {
        FreePool(reference, kWildcardTag);
        break;
      }
      InitializeListHead(&entry->References);
      entry->Hash = e.Hash;
      entry->SortKey = QvTupleSortKey(entry->Tuple);
      entry->Table = e.Tuple->TableIndex;
      e.Table->Insert(e.Bucket, &entry->Link);
    }
    reference->Entry = entry;
    InsertHeadList(&entry->References, &reference->EntryLink);
    made.push_back(reference);
  }
  if (!NT_SUCCESS(status)) {
    for (_QV_WILDCARD_REFERENCE* reference : made) {
      TupleTable* table = context.Tables->Wildcards(reference->Table);
      Utils::HashBucket* bucket = nullptr;
      table->Table().GetBucketByHashValue(reference->Hash, &bucket);
      UnlinkReference(*table, bucket, reference);
      FreePool(reference, kWildcardTag);
    }
    locks.Unlock();
    return status;
  }
  locks.Unlock();
  for (_QV_WILDCARD_REFERENCE* reference : made) InsertTailList(&instance->WildcardReferences, &reference->InstanceLink);
  return STATUS_SUCCESS;
}

void DestroyWildCardState(CorrelatorTables& tables, _QV_CORRELATOR_INSTANCE* instance) {
  while (!IsListEmpty(&instance->WildcardReferences)) {
    LIST_ENTRY* link = instance->WildcardReferences.Flink;
    RemoveEntryList(link);
    auto* reference = CONTAINING_RECORD(link, _QV_WILDCARD_REFERENCE, InstanceLink);
    TupleTable* table = tables.Wildcards(reference->Table);
    table->Table().AcquireTableLockShared();
    Utils::HashBucket* bucket = nullptr;
    table->Table().GetBucketByHashValue(reference->Hash, &bucket);
    table->Table().AcquireBucketLockExclusive(bucket);
    UnlinkReference(*table, bucket, reference);
    table->Table().ReleaseBucketLock(bucket);
    table->Table().ReleaseTableLockShared();
    FreePool(reference, kWildcardTag);
  }
}

NTSTATUS ProcessIndex(const TableContext& context, std::uint16_t lookupIndex, const _QV_CORRELATOR_TUPLE* tuple,
                      TransitionStep step, void* stepContext, LIST_ENTRY* removals) {
  const std::uint8_t* lookup = context.Lookups + std::size_t{lookupIndex} * kLookupSize;
  const std::uint16_t index = LoadU16(lookup + kLookupWildcardTable);
  if (index == kNone) return STATUS_SUCCESS;
  TupleTable* table = context.Tables->Wildcards(index);
  if (table == nullptr) return STATUS_INVALID_PARAMETER;
  // The tuple with the wildcard table's index: in this frame when it is small.
  alignas(8) std::uint8_t buffer[256];
  _QV_CORRELATOR_TUPLE* key = reinterpret_cast<_QV_CORRELATOR_TUPLE*>(buffer);
  if (tuple->Length <= sizeof buffer) {
    std::memcpy(buffer, tuple, tuple->Length);
    key->TableIndex = index;
  } else if (const NTSTATUS status = QvTupleDuplicate(nullptr, tuple, index, &key); !NT_SUCCESS(status)) {
    return status;
  }
  const std::uint32_t hash = ComputeHashValueByIndex(key);
  table->Table().AcquireTableLockShared();
  Utils::HashBucket* bucket = table->BucketOf(hash);
  table->Table().AcquireBucketLockShared(bucket);
  if (LIST_ENTRY* found = table->Find(bucket, key); found != nullptr) {
    auto* entry = CONTAINING_RECORD(found, _QV_WILDCARD_INSTANCE, Link);
    for (LIST_ENTRY* link = entry->References.Flink; link != &entry->References; link = link->Flink) {
      ProcessCorrelator(*context.Tables, CONTAINING_RECORD(link, _QV_WILDCARD_REFERENCE, EntryLink)->Instance, step,
                        stepContext, removals);
    }
  }
  table->Table().ReleaseBucketLock(bucket);
  table->Table().ReleaseTableLockShared();
  if (key != reinterpret_cast<_QV_CORRELATOR_TUPLE*>(buffer)) QvTupleFree(nullptr, key);
  return STATUS_SUCCESS;
}

void FinalizeRemovals(CorrelatorTables& tables, LIST_ENTRY* removals, TimerRemover timers, void* timerContext) {
  while (!IsListEmpty(removals)) {
    LIST_ENTRY* link = removals->Flink;
    RemoveEntryList(link);
    auto* instance = CONTAINING_RECORD(link, _QV_CORRELATOR_INSTANCE, Link);
    DestroyWildCardState(tables, instance);
    if ((instance->Flags & kInstanceHasTimers) != 0 && timers != nullptr) timers(timerContext, instance);
    FreeCorrelatorInstance(instance);
  }
}

void TearDownTables(CorrelatorTables& tables, TimerRemover timers, void* timerContext) {
  LIST_ENTRY removed;
  InitializeListHead(&removed);
  for (std::uint16_t t = 0; t < tables.InstanceTableCount(); ++t) {
    Utils::HashTable& table = tables.Instances(t)->Table();
    table.AcquireTableLockShared();
    for (std::uint32_t b = 0; b < table.GetBucketCount(); ++b) {
      Utils::HashBucket* bucket = nullptr;
      table.GetBucketByHashValue(b, &bucket);
      table.AcquireBucketLockExclusive(bucket);
      while (!IsListEmpty(&bucket->Head)) {
        LIST_ENTRY* link = bucket->Head.Flink;
        auto* instance = CONTAINING_RECORD(link, _QV_CORRELATOR_INSTANCE, Link);
        table.RemoveElement(bucket, link);
        instance->Flags = (instance->Flags | kInstanceRemoved) & ~kInstanceNew;
        InsertTailList(&removed, link);
      }
      table.ReleaseBucketLock(bucket);
    }
    table.ReleaseTableLockShared();
  }
  FinalizeRemovals(tables, &removed, timers, timerContext);
}

}  // namespace Correlators

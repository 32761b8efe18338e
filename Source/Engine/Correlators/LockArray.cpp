#include "Source/Engine/Correlators/LockArray.h"

#include "Source/Engine/Correlators/ConfigLayout.h"

#include <algorithm>
#include <utility>

namespace Correlators {

using namespace Layout;

namespace {
constexpr std::uint32_t kMaximumChain = 65534;
}

LockArray::~LockArray() {
  Unlock();
  for (Entry& e : entries_) {
    if (e.Owned) QvTupleFree(nullptr, e.Tuple);
  }
}

NTSTATUS LockArray::BuildInstanceChain(const ConfigImage& image, const std::uint8_t* lookups, std::uint16_t lookupIndex,
                                       _QV_CORRELATOR_TUPLE* tuple, CorrelatorTables& tables) {
  std::uint32_t length = 0;
  for (std::uint16_t at = lookupIndex; at != kNone; at = LoadU16(lookups + std::size_t{at} * kLookupSize + kLookupParent)) {
    if (++length > kMaximumChain) return STATUS_INTEGER_OVERFLOW;
  }
  entries_.reserve(length);
  entries_.push_back(Entry{});
  entries_[0].Tuple = tuple;
  std::uint16_t at = lookupIndex;
  for (;;) {
    Entry& last = entries_.back();
    last.Table = tables.Instances(last.Tuple->TableIndex);
    if (last.Table == nullptr) return STATUS_INVALID_PARAMETER;
    last.Key = std::uint64_t{last.Tuple->TableIndex} << 32 | 0xFFFFFFFFu;
    const std::uint8_t* lookup = lookups + std::size_t{at} * kLookupSize;
    const std::uint16_t parent = LoadU16(lookup + kLookupParent);
    if (parent == kNone) return STATUS_SUCCESS;
    const std::uint8_t* parentLookup = lookups + std::size_t{parent} * kLookupSize;
    const std::uint16_t count = LoadU16(lookup + kLookupProjectionCount);
    const std::uint8_t* projection = image.Resolve(lookup + kLookupProjection, count, 2);
    if (projection == nullptr) return STATUS_INVALID_PARAMETER;
    std::vector<std::uint16_t> indexes(count);
    for (std::uint16_t i = 0; i < count; ++i) indexes[i] = LoadU16(projection + 2 * std::size_t{i});
    Entry next;
    const NTSTATUS status = PopulateTupleByDimensions(nullptr, last.Tuple, LoadU16(parentLookup + kLookupInstanceTable),
                                                      indexes.data(), count, &next.Tuple);
    if (!NT_SUCCESS(status)) return status;
    next.Owned = true;
    entries_.push_back(next);
    at = parent;
  }
}

NTSTATUS LockArray::BuildEnlistments(const ConfigImage& image, const std::uint8_t* lookup,
                                     const _QV_CORRELATOR_TUPLE* key, CorrelatorTables& tables) {
  const std::uint16_t count = LoadU16(lookup + kLookupEnlistmentCount);
  const std::uint8_t* enlistments = image.Resolve(lookup + kLookupEnlistments, count, kEnlistSize);
  if (enlistments == nullptr) return STATUS_INVALID_PARAMETER;
  entries_.reserve(count);
  for (std::uint16_t e = 0; e < count; ++e) {
    const std::uint8_t* enlistment = enlistments + std::size_t{e} * kEnlistSize;
    const std::uint16_t table = LoadU16(enlistment + kEnlistTable);
    const std::uint16_t dims = LoadU16(enlistment + kEnlistDimensionCount);
    const std::uint8_t* raw = image.Resolve(enlistment + kEnlistDimensions, dims, 2);
    Entry entry;
    entry.Table = tables.Wildcards(table);
    if (raw == nullptr || entry.Table == nullptr) return STATUS_INVALID_PARAMETER;
    std::vector<std::uint16_t> indexes(dims);
    for (std::uint16_t i = 0; i < dims; ++i) indexes[i] = LoadU16(raw + 2 * std::size_t{i});
    const NTSTATUS status = PopulateTupleByDimensions(nullptr, key, table, indexes.data(), dims, &entry.Tuple);
    if (!NT_SUCCESS(status)) return status;
    entry.Owned = true;
    entry.Key = std::uint64_t{table} << 32 | 0xFFFFFFFFu;
    entries_.push_back(entry);
  }
  return STATUS_SUCCESS;
}

// Few entries, often already in order: a bubble sort that stops after a pass without swaps.
void LockArray::SortByKey() {
  for (std::size_t n = entries_.size(); n > 1; --n) {
    bool swapped = false;
    for (std::size_t i = 1; i < n; ++i) {
      if (entries_[i - 1].Key > entries_[i].Key) {
        std::swap(entries_[i - 1], entries_[i]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

void LockArray::Lock() {
  if (locked_ || entries_.empty()) return;
  // The call's own tuple is entry 0 until the first sort.
  const _QV_CORRELATOR_TUPLE* own = entries_[0].Tuple;
  SortByKey();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i == 0 || entries_[i].Table != entries_[i - 1].Table) entries_[i].Table->Table().AcquireTableLockShared();
  }
  for (Entry& e : entries_) {
    e.Bucket = e.Table->Bucket(e.Tuple);
    e.Key = (e.Key & 0xFFFFFFFF00000000ull) | e.Table->BucketIndex(e.Tuple);
    if (e.Tuple == own) primaryKey_ = e.Key;
  }
  SortByKey();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0 && entries_[i].Key == entries_[i - 1].Key) continue;
    Utils::HashTable& table = entries_[i].Table->Table();
    if (kind_ == Kind::Wildcard || entries_[i].Key == primaryKey_) {
      table.AcquireBucketLockExclusive(entries_[i].Bucket);
    } else {
      table.AcquireBucketLockShared(entries_[i].Bucket);
    }
  }
  locked_ = true;
}

void LockArray::Unlock() {
  if (!locked_) return;
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (i != 0 && entries_[i].Key == entries_[i - 1].Key) continue;
    entries_[i].Table->Table().ReleaseBucketLock(entries_[i].Bucket);
  }
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (i == 0 || entries_[i].Table != entries_[i - 1].Table) entries_[i].Table->Table().ReleaseTableLockShared();
  }
  locked_ = false;
}

}  // namespace Correlators

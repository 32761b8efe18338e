#include "Source/Engine/Correlators/LockArray.h"

#include "Source/Engine/Correlators/ConfigLayout.h"

#include <new>
#include <utility>

namespace Correlators {

using namespace Layout;

namespace {

constexpr std::uint32_t kMaximumChain = 65534;

// The dimension indexes of a projection list, read once into the caller's frame.
class Indexes {
 public:
  NTSTATUS Read(const std::uint8_t* raw, std::uint16_t count) {
    if (count > kInline) {
      spill_.reset(new (std::nothrow) std::uint16_t[count]);
      if (spill_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      values_ = spill_.get();
    }
    for (std::uint16_t i = 0; i < count; ++i) values_[i] = LoadU16(raw + 2 * std::size_t{i});
    return STATUS_SUCCESS;
  }
  const std::uint16_t* Get() const { return values_; }

 private:
  static constexpr std::uint16_t kInline = 16;
  std::uint16_t inline_[kInline];
  std::uint16_t* values_ = inline_;
  std::unique_ptr<std::uint16_t[]> spill_;
};

}  // namespace

LockArray::~LockArray() {
  Unlock();
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (entries_[i].Owned) QvTupleFree(heap_, entries_[i].Tuple);
  }
}

NTSTATUS LockArray::Reserve(std::uint32_t count) {
  if (count <= capacity_) return STATUS_SUCCESS;
  std::unique_ptr<Entry[]> entries(new (std::nothrow) Entry[count]);
  std::unique_ptr<std::uint32_t[]> order(new (std::nothrow) std::uint32_t[count]);
  if (entries == nullptr || order == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t i = 0; i < count_; ++i) entries[i] = entries_[i];
  spill_ = std::move(entries);
  spillOrder_ = std::move(order);
  entries_ = spill_.get();
  order_ = spillOrder_.get();
  capacity_ = count;
  return STATUS_SUCCESS;
}

LockArray::Entry& LockArray::Append(_QV_CORRELATOR_TUPLE* tuple, bool owned, TupleTable* table) {
  Entry& entry = entries_[count_];
  order_[count_] = count_;
  ++count_;
  entry.Tuple = tuple;
  entry.Owned = owned;
  entry.Table = table;
  if (tuple != nullptr) entry.Hash = ComputeHashValueByIndex(tuple);
  return entry;
}

NTSTATUS LockArray::BuildInstanceChain(const ConfigImage& image, const std::uint8_t* lookups, std::uint16_t lookupIndex,
                                       _QV_CORRELATOR_TUPLE* tuple, CorrelatorTables& tables) {
  std::uint32_t length = 0;
  for (std::uint16_t at = lookupIndex; at != kNone; at = LoadU16(lookups + std::size_t{at} * kLookupSize + kLookupParent)) {
    if (++length > kMaximumChain) return STATUS_INTEGER_OVERFLOW;
  }
  NTSTATUS status = Reserve(length);
  if (!NT_SUCCESS(status)) return status;
  _QV_CORRELATOR_TUPLE* current = tuple;
  bool owned = false;
  std::uint16_t at = lookupIndex;
  for (;;) {
    TupleTable* table = tables.Instances(current->TableIndex);
    if (table == nullptr) {
      if (owned) QvTupleFree(heap_, current);
      return STATUS_INVALID_PARAMETER;
    }
    Entry& last = Append(current, owned, table);
    last.Key = std::uint64_t{current->TableIndex} << 32 | 0xFFFFFFFFu;
    const std::uint8_t* lookup = lookups + std::size_t{at} * kLookupSize;
    const std::uint16_t parent = LoadU16(lookup + kLookupParent);
    if (parent == kNone) return STATUS_SUCCESS;
    const std::uint8_t* parentLookup = lookups + std::size_t{parent} * kLookupSize;
    const std::uint16_t count = LoadU16(lookup + kLookupProjectionCount);
    const std::uint8_t* projection = image.Resolve(lookup + kLookupProjection, count, 2);
    if (projection == nullptr) return STATUS_INVALID_PARAMETER;
    Indexes indexes;
    status = indexes.Read(projection, count);
    if (NT_SUCCESS(status)) {
      status = PopulateTupleByDimensions(heap_, last.Tuple, LoadU16(parentLookup + kLookupInstanceTable),
                                         indexes.Get(), count, &current);
    }
    if (!NT_SUCCESS(status)) return status;
    owned = true;
    at = parent;
  }
}

NTSTATUS LockArray::BuildEnlistments(const ConfigImage& image, const std::uint8_t* lookup,
                                     const _QV_CORRELATOR_TUPLE* key, CorrelatorTables& tables) {
  const std::uint16_t count = LoadU16(lookup + kLookupEnlistmentCount);
  const std::uint8_t* enlistments = image.Resolve(lookup + kLookupEnlistments, count, kEnlistSize);
  if (enlistments == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = Reserve(count);
  if (!NT_SUCCESS(status)) return status;
  for (std::uint16_t e = 0; e < count; ++e) {
    const std::uint8_t* enlistment = enlistments + std::size_t{e} * kEnlistSize;
    const std::uint16_t table = LoadU16(enlistment + kEnlistTable);
    const std::uint16_t dims = LoadU16(enlistment + kEnlistDimensionCount);
    const std::uint8_t* raw = image.Resolve(enlistment + kEnlistDimensions, dims, 2);
    TupleTable* wildcards = tables.Wildcards(table);
    if (raw == nullptr || wildcards == nullptr) return STATUS_INVALID_PARAMETER;
    Indexes indexes;
    status = indexes.Read(raw, dims);
    _QV_CORRELATOR_TUPLE* projected = nullptr;
    if (NT_SUCCESS(status)) status = PopulateTupleByDimensions(heap_, key, table, indexes.Get(), dims, &projected);
    if (!NT_SUCCESS(status)) return status;
    Append(projected, true, wildcards).Key = std::uint64_t{table} << 32 | 0xFFFFFFFFu;
  }
  return STATUS_SUCCESS;
}

void LockArray::SortByKey() {
  for (std::uint32_t n = count_; n > 1; --n) {
    bool swapped = false;
    for (std::uint32_t i = 1; i < n; ++i) {
      if (InOrder(i - 1).Key > InOrder(i).Key) {
        std::swap(order_[i - 1], order_[i]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

void LockArray::Lock() {
  if (locked_ || count_ == 0) return;
  for (std::uint32_t i = 0; i < count_; ++i) entries_[i].Key |= 0xFFFFFFFFu;
  SortByKey();
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (i == 0 || InOrder(i).Table != InOrder(i - 1).Table) InOrder(i).Table->Table().AcquireTableLockShared();
  }
  // Under the table locks the bucket counts hold still.
  for (std::uint32_t i = 0; i < count_; ++i) {
    Entry& e = entries_[i];
    e.Bucket = e.Table->BucketOf(e.Hash);
    e.Key = (e.Key & 0xFFFFFFFF00000000ull) | e.Table->BucketIndexOf(e.Hash);
  }
  // Entry 0 is the call's own tuple.
  primaryKey_ = entries_[0].Key;
  SortByKey();
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (i != 0 && InOrder(i).Key == InOrder(i - 1).Key) continue;
    Utils::HashTable& table = InOrder(i).Table->Table();
    if (kind_ == Kind::Wildcard || InOrder(i).Key == primaryKey_) {
      table.AcquireBucketLockExclusive(InOrder(i).Bucket);
    } else {
      table.AcquireBucketLockShared(InOrder(i).Bucket);
    }
  }
  locked_ = true;
}

void LockArray::Unlock() {
  if (!locked_) return;
  for (std::uint32_t i = count_; i-- > 0;) {
    if (i != 0 && InOrder(i).Key == InOrder(i - 1).Key) continue;
    InOrder(i).Table->Table().ReleaseBucketLock(InOrder(i).Bucket);
  }
  for (std::uint32_t i = count_; i-- > 0;) {
    if (i == 0 || InOrder(i).Table != InOrder(i - 1).Table) InOrder(i).Table->Table().ReleaseTableLockShared();
  }
  locked_ = false;
}

}  // namespace Correlators

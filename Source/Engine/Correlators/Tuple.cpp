#include "Source/Engine/Correlators/Tuple.h"

#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"

#include <algorithm>
#include <cstring>

namespace Correlators {

namespace {

constexpr std::uint32_t kTupleTag = PoolTag("QVct");
constexpr std::uint32_t kInlineMark = 0x80000000u;

// The tuple hash chained over one value: the value itself up to 8 bytes, the CRC-32 of a longer one.
std::uint32_t ChainValueHash(std::uint32_t hash, const void* data, std::uint32_t length) {
  if (length <= 8) return Crc32Small(hash, data, length);
  const std::uint32_t crc = Crc32(0, data, length);
  return Crc32Small(hash, &crc, sizeof crc);
}

struct Descriptor {
  std::uint32_t Word0;
  std::uint32_t Word1;
};

enum class Storage { Absent, Small, Inline8, OutOfLine };

Storage StorageOf(const _QV_DIMENSION_DATA& dim) {
  if (dim.Length == 0) return Storage::Absent;
  if (dim.Length <= 4) return Storage::Small;
  if (dim.Length == 8) {
    std::uint32_t first;
    std::memcpy(&first, dim.Data, 4);
    if ((first & kInlineMark) == 0) return Storage::Inline8;
  }
  return Storage::OutOfLine;
}

// The descriptor of `dim`, whose out-of-line data (if any) goes at `dataOffset`.
Descriptor MakeDescriptor(const _QV_DIMENSION_DATA& dim, std::uint32_t dataOffset) {
  Descriptor d{0, 0};
  switch (StorageOf(dim)) {
    case Storage::Absent:
      break;
    case Storage::Small: {
      // The bytes in order from the low end, as a copy would place them (little-endian).
      d.Word0 = dim.Length;
      const auto* bytes = static_cast<const std::uint8_t*>(dim.Data);
      if (dim.Length == 4) {
        std::memcpy(&d.Word1, bytes, 4);  // the usual case: one load
      } else {
        for (std::uint32_t i = 0; i < dim.Length; ++i) d.Word1 |= std::uint32_t{bytes[i]} << (8 * i);
      }
      break;
    }
    case Storage::Inline8:
      std::memcpy(&d, dim.Data, 8);
      d.Word0 |= kInlineMark;
      break;
    case Storage::OutOfLine:
      d.Word0 = dim.Length;
      d.Word1 = dataOffset;
      break;
  }
  return d;
}

const std::uint8_t* Bytes(const _QV_CORRELATOR_TUPLE* tuple) { return reinterpret_cast<const std::uint8_t*>(tuple); }

Descriptor DescriptorAt(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index) {
  Descriptor d;
  std::memcpy(&d, Bytes(tuple) + kTupleHeaderSize + std::size_t{index} * kTupleDescriptorSize, sizeof d);
  return d;
}

// A dimension's value as (length, bytes); inline 8-byte values are rebuilt into `scratch`.
_QV_DIMENSION_DATA ValueAt(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index, std::uint8_t (&scratch)[8]) {
  Descriptor d = DescriptorAt(tuple, index);
  if (d.Word0 == 0) return {0, nullptr};
  if ((d.Word0 & kInlineMark) != 0) {
    d.Word0 &= ~kInlineMark;
    std::memcpy(scratch, &d, 8);
    return {8, scratch};
  }
  if (d.Word0 <= 4) {
    std::memcpy(scratch, &d.Word1, 4);
    return {d.Word0, scratch};
  }
  return {d.Word0, Bytes(tuple) + d.Word1};
}

NTSTATUS Allocate(Utils::LocalHeap* heap, std::uint32_t length, _QV_CORRELATOR_TUPLE** tuple) {
  void* block = heap != nullptr ? Utils::QvHeapAllocate(heap, heap->PoolType(), length, kTupleTag)
                                : AllocatePool(NonPagedPool, length, kTupleTag);
  *tuple = static_cast<_QV_CORRELATOR_TUPLE*>(block);
  return block != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

std::uint32_t Order(int difference) {
  return difference < 0 ? kTupleLess : (difference > 0 ? kTupleGreater : kTupleEqual);
}

template <typename T>
std::uint32_t OrderValues(T a, T b) {
  return a < b ? kTupleLess : (a > b ? kTupleGreater : kTupleEqual);
}

}  // namespace

NTSTATUS QvTupleGetLength(const _QV_DIMENSION_DATA* dims, std::uint16_t count, std::uint32_t* length) {
  std::uint64_t total = kTupleHeaderSize + std::uint64_t{kTupleDescriptorSize} * count;
  for (std::uint16_t i = 0; i < count; ++i) {
    if ((dims[i].Length & kInlineMark) != 0) return STATUS_INVALID_PARAMETER;
    if (dims[i].Length != 0 && dims[i].Data == nullptr) return STATUS_INVALID_PARAMETER;
    if (StorageOf(dims[i]) == Storage::OutOfLine) total += dims[i].Length;
    if (total > 0xFFFFFFFFu) return STATUS_INTEGER_OVERFLOW;
  }
  *length = static_cast<std::uint32_t>(total);
  return STATUS_SUCCESS;
}

NTSTATUS QvTuplePopulate(void* buffer, std::uint32_t bufferLength, std::uint16_t tableIndex,
                         const _QV_DIMENSION_DATA* dims, std::uint16_t count) {
  std::uint32_t length = 0;
  const NTSTATUS status = QvTupleGetLength(dims, count, &length);
  if (!NT_SUCCESS(status)) return status;
  if (buffer == nullptr || bufferLength < length) return STATUS_INVALID_PARAMETER;
  QvTuplePopulateMeasured(buffer, length, tableIndex, dims, count);
  return STATUS_SUCCESS;
}

void QvTuplePopulateMeasured(void* buffer, std::uint32_t length, std::uint16_t tableIndex,
                             const _QV_DIMENSION_DATA* dims, std::uint16_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const _QV_CORRELATOR_TUPLE header{length, count, tableIndex};
  std::memcpy(out, &header, kTupleHeaderSize);
  std::uint32_t dataOffset = kTupleHeaderSize + kTupleDescriptorSize * count;
  for (std::uint16_t i = 0; i < count; ++i) {
    const Descriptor d = MakeDescriptor(dims[i], dataOffset);
    std::memcpy(out + kTupleHeaderSize + std::size_t{i} * kTupleDescriptorSize, &d, sizeof d);
    if (StorageOf(dims[i]) == Storage::OutOfLine) {
      std::memcpy(out + dataOffset, dims[i].Data, dims[i].Length);
      dataOffset += dims[i].Length;
    }
  }
}

NTSTATUS TupleWriter::AddAny(const _QV_DIMENSION_DATA& value) {
  if ((value.Length & kInlineMark) != 0 || (value.Length != 0 && value.Data == nullptr)) return STATUS_INVALID_PARAMETER;
  if (added_ >= count_ || dataOffset_ > capacity_) return STATUS_BUFFER_TOO_SMALL;
  const bool outOfLine = StorageOf(value) == Storage::OutOfLine;
  if (outOfLine && value.Length > capacity_ - dataOffset_) return STATUS_BUFFER_TOO_SMALL;
  const Descriptor d = MakeDescriptor(value, dataOffset_);
  std::memcpy(out_ + kTupleHeaderSize + std::size_t{added_} * kTupleDescriptorSize, &d, sizeof d);
  if (outOfLine) {
    std::memcpy(out_ + dataOffset_, value.Data, value.Length);
    dataOffset_ += value.Length;
  }
  ++added_;
  hash_ = ChainValueHash(hash_, value.Data, value.Length);
  return STATUS_SUCCESS;
}

NTSTATUS QvTupleCreate(Utils::LocalHeap* heap, std::uint16_t tableIndex, const _QV_DIMENSION_DATA* dims,
                       std::uint16_t count, _QV_CORRELATOR_TUPLE** tuple) {
  *tuple = nullptr;
  std::uint32_t length = 0;
  NTSTATUS status = QvTupleGetLength(dims, count, &length);
  if (!NT_SUCCESS(status)) return status;
  _QV_CORRELATOR_TUPLE* made = nullptr;
  status = Allocate(heap, length, &made);
  if (!NT_SUCCESS(status)) return status;
  QvTuplePopulateMeasured(made, length, tableIndex, dims, count);
  *tuple = made;
  return STATUS_SUCCESS;
}

NTSTATUS QvTupleDuplicate(Utils::LocalHeap* heap, const _QV_CORRELATOR_TUPLE* source, std::uint16_t tableIndex,
                          _QV_CORRELATOR_TUPLE** tuple) {
  *tuple = nullptr;
  _QV_CORRELATOR_TUPLE* made = nullptr;
  const NTSTATUS status = Allocate(heap, source->Length, &made);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(made, source, source->Length);
  made->TableIndex = tableIndex;
  *tuple = made;
  return STATUS_SUCCESS;
}

void QvTupleFree(Utils::LocalHeap* heap, _QV_CORRELATOR_TUPLE* tuple) {
  if (tuple == nullptr) return;
  if (heap != nullptr) {
    Utils::QvHeapFree(heap, tuple, kTupleTag);
  } else {
    FreePool(tuple, kTupleTag);
  }
}

NTSTATUS PopulateTupleByDimensions(Utils::LocalHeap* heap, const _QV_CORRELATOR_TUPLE* source,
                                   std::uint16_t tableIndex, const std::uint16_t* indexes, std::uint16_t count,
                                   _QV_CORRELATOR_TUPLE** tuple) {
  *tuple = nullptr;
  // Values are read back through per-dimension scratch space, so the projection keeps it all alive;
  // the usual few dimensions keep it in this frame.
  struct Slot {
    std::uint8_t Scratch[8];
  };
  constexpr std::uint16_t kInline = 16;
  Slot inlineScratch[kInline];
  _QV_DIMENSION_DATA inlineDims[kInline];
  Slot* scratch = inlineScratch;
  _QV_DIMENSION_DATA* dims = inlineDims;
  void* spill = nullptr;
  if (count > kInline) {
    spill = AllocatePool(NonPagedPool, sizeof(Slot) * count + sizeof(_QV_DIMENSION_DATA) * count, kTupleTag);
    if (spill == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    scratch = static_cast<Slot*>(spill);
    dims = reinterpret_cast<_QV_DIMENSION_DATA*>(scratch + count);
  }
  NTSTATUS status = STATUS_SUCCESS;
  for (std::uint16_t i = 0; i < count && NT_SUCCESS(status); ++i) {
    if (indexes[i] >= source->DimensionCount) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      dims[i] = ValueAt(source, indexes[i], scratch[i].Scratch);
    }
  }
  if (NT_SUCCESS(status)) status = QvTupleCreate(heap, tableIndex, dims, count, tuple);
  if (spill != nullptr) FreePool(spill, kTupleTag);
  return status;
}

std::uint32_t QvTupleCompareDimensions(std::uint16_t tableIndex, const _QV_DIMENSION_DATA* dims,
                                       std::uint16_t count, const _QV_CORRELATOR_TUPLE* second) {
  std::uint32_t length = 0;
  // Values that cannot form a tuple match none: order them after every tuple.
  if (!NT_SUCCESS(QvTupleGetLength(dims, count, &length))) return kTupleGreater;
  if (length != second->Length) return OrderValues(length, second->Length);
  if (count != second->DimensionCount) return OrderValues(count, second->DimensionCount);
  if (tableIndex != second->TableIndex) return OrderValues(tableIndex, second->TableIndex);
  std::uint32_t dataOffset = kTupleHeaderSize + kTupleDescriptorSize * count;
  for (std::uint16_t i = 0; i < count; ++i) {
    const Descriptor mine = MakeDescriptor(dims[i], dataOffset);
    const std::uint32_t order = Order(std::memcmp(&mine, Bytes(second) + kTupleHeaderSize + std::size_t{i} * kTupleDescriptorSize, sizeof mine));
    if (order != kTupleEqual) return order;
    if (StorageOf(dims[i]) == Storage::OutOfLine) dataOffset += dims[i].Length;
  }
  // Equal descriptors give equal offsets: the out-of-line data compares in dimension order.
  dataOffset = kTupleHeaderSize + kTupleDescriptorSize * count;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (StorageOf(dims[i]) != Storage::OutOfLine) continue;
    const std::uint32_t order = Order(std::memcmp(dims[i].Data, Bytes(second) + dataOffset, dims[i].Length));
    if (order != kTupleEqual) return order;
    dataOffset += dims[i].Length;
  }
  return kTupleEqual;
}

NTSTATUS QvTupleGetDimensionLength(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index, std::uint32_t* length) {
  if (index >= tuple->DimensionCount) return STATUS_INVALID_PARAMETER;
  std::uint8_t scratch[8];
  *length = ValueAt(tuple, index, scratch).Length;
  return STATUS_SUCCESS;
}

NTSTATUS QvTupleGetPartialDimensionData(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index, void* buffer,
                                        std::uint32_t bufferLength, std::uint32_t* copied) {
  *copied = 0;
  if (index >= tuple->DimensionCount) return STATUS_INVALID_PARAMETER;
  std::uint8_t scratch[8];
  const _QV_DIMENSION_DATA value = ValueAt(tuple, index, scratch);
  if (value.Length == 0 && tuple->TableIndex == kNoTableIndex) return kStatusEmptyDimension;
  const std::uint32_t n = std::min(value.Length, bufferLength);
  if (n != 0) std::memcpy(buffer, value.Data, n);
  *copied = n;
  return STATUS_SUCCESS;
}

NTSTATUS QvTupleGetDimensionData(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index, void* buffer,
                                 std::uint32_t bufferLength) {
  std::uint32_t length = 0;
  NTSTATUS status = QvTupleGetDimensionLength(tuple, index, &length);
  if (!NT_SUCCESS(status)) return status;
  if (length == 0 && tuple->TableIndex == kNoTableIndex) return kStatusEmptyDimension;
  if (bufferLength < length) return STATUS_INVALID_PARAMETER;
  std::uint32_t copied = 0;
  return QvTupleGetPartialDimensionData(tuple, index, buffer, bufferLength, &copied);
}

NTSTATUS QvTupleGetDimensionIndexData(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index,
                                      std::uint8_t (&data)[8], std::uint32_t* length) {
  if (index >= tuple->DimensionCount) return STATUS_INVALID_PARAMETER;
  std::uint8_t scratch[8];
  const _QV_DIMENSION_DATA value = ValueAt(tuple, index, scratch);
  if (value.Length <= 8) {
    if (value.Length != 0) std::memcpy(data, value.Data, value.Length);
    *length = value.Length;
  } else {
    const std::uint32_t crc = Crc32(0, value.Data, value.Length);
    std::memcpy(data, &crc, 4);
    *length = 4;
  }
  return STATUS_SUCCESS;
}

std::uint32_t ComputeHashValueByIndex(const _QV_CORRELATOR_TUPLE* tuple) {
  std::uint32_t hash = 0;
  for (std::uint16_t i = 0; i < tuple->DimensionCount; ++i) {
    std::uint8_t data[8];
    std::uint32_t length = 0;
    if (NT_SUCCESS(QvTupleGetDimensionIndexData(tuple, i, data, &length))) hash = Crc32Small(hash, data, length);
  }
  return hash;
}

std::uint32_t ComputeHashValueByIndexOfValues(const _QV_DIMENSION_DATA* dims, std::uint16_t count) {
  std::uint32_t hash = 0;
  for (std::uint16_t i = 0; i < count; ++i) hash = ChainValueHash(hash, dims[i].Data, dims[i].Length);
  return hash;
}

std::uint32_t ComputeHashValueByDims(const _QV_DIMENSION_DATA* dims, std::uint16_t count) {
  std::uint32_t hash = 0;
  for (std::uint16_t i = 0; i < count; ++i)
    hash = Crc32Small(hash, dims[i].Data, std::min<std::uint32_t>(dims[i].Length, 8));
  return hash;
}

}  // namespace Correlators

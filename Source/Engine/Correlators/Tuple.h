#pragma once
// Correlator tuples: the self-contained key of a correlator instance or wildcard entry, and the form
// in which captured event data is held. One contiguous block:
//   u32 total length, u16 dimension count n, u16 table index (0xFFFF none),
//   n descriptors of 8 bytes, then the out-of-line values in dimension order.
// A descriptor holds a value of 1 to 4 bytes inline (word 0 the length, word 1 the bytes), an 8-byte
// value whose first word has bit 31 clear inline with bit 31 of word 0 set as the mark, an absent
// value as two zero words, and any other value out of line (word 0 the length, word 1 its offset from
// the tuple's start).

#include "NtCompat/Status.h"
#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Core/Memory/LocalHeap.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace Correlators {

struct _QV_CORRELATOR_TUPLE {
  std::uint32_t Length;
  std::uint16_t DimensionCount;
  std::uint16_t TableIndex;
  // DimensionCount descriptors and the out-of-line data follow.
};

// A value from which a dimension is built.
struct _QV_DIMENSION_DATA {
  std::uint32_t Length;
  const void* Data;
};

constexpr std::uint16_t kNoTableIndex = 0xFFFF;
constexpr std::uint32_t kTupleHeaderSize = 8;
constexpr std::uint32_t kTupleDescriptorSize = 8;

// QvTupleCompare results.
constexpr std::uint32_t kTupleLess = 0;
constexpr std::uint32_t kTupleGreater = 1;
constexpr std::uint32_t kTupleEqual = 2;

// The total length a tuple of these values needs: 0xC0000095 when it does not fit 32 bits,
// 0xC000000D for a length with bit 31 set.
NTSTATUS QvTupleGetLength(const _QV_DIMENSION_DATA* dims, std::uint16_t count, std::uint32_t* length);

// Writes the tuple of these values into `buffer` of `bufferLength` bytes (at least QvTupleGetLength).
NTSTATUS QvTuplePopulate(void* buffer, std::uint32_t bufferLength, std::uint16_t tableIndex,
                         const _QV_DIMENSION_DATA* dims, std::uint16_t count);

// The same for values whose QvTupleGetLength succeeded with `length`, into a buffer of at least that.
void QvTuplePopulateMeasured(void* buffer, std::uint32_t length, std::uint16_t tableIndex,
                             const _QV_DIMENSION_DATA* dims, std::uint16_t count);

// Writes a tuple of `count` dimensions into a caller's buffer one value at a time, taking its bucket
// hash (ComputeHashValueByIndex) along the way: the values need not be gathered first.
class TupleWriter {
 public:
  TupleWriter(void* buffer, std::uint32_t capacity, std::uint16_t tableIndex, std::uint16_t count)
      : out_(static_cast<std::uint8_t*>(buffer)),
        capacity_(capacity),
        tableIndex_(tableIndex),
        count_(count),
        dataOffset_(kTupleHeaderSize + kTupleDescriptorSize * std::uint32_t{count}) {}
  // 0xC000000D for a value QvTupleGetLength refuses; 0xC0000023 when the tuple outgrows the buffer
  // (then nothing of the buffer is a tuple).
  NTSTATUS Add(const _QV_DIMENSION_DATA& value) {
    // Inline here: a value of 1 to 4 bytes, the usual key field, kept in its descriptor.
    if (value.Length - 1 < 4 && value.Data != nullptr && added_ < count_ && dataOffset_ <= capacity_) [[likely]] {
      std::uint32_t descriptor[2] = {value.Length, 0};
      if (value.Length == 4) {
        std::memcpy(&descriptor[1], value.Data, 4);
      } else {
        const auto* bytes = static_cast<const std::uint8_t*>(value.Data);
        for (std::uint32_t i = 0; i < value.Length; ++i) descriptor[1] |= std::uint32_t{bytes[i]} << (8 * i);
      }
      std::memcpy(out_ + kTupleHeaderSize + std::size_t{added_} * kTupleDescriptorSize, descriptor, sizeof descriptor);
      ++added_;
      hash_ = Crc32Small(hash_, value.Data, value.Length);
      return STATUS_SUCCESS;
    }
    return AddAny(value);
  }
  // After `count` values: the tuple, which is the buffer.
  _QV_CORRELATOR_TUPLE* Finish() {
    const _QV_CORRELATOR_TUPLE header{dataOffset_, count_, tableIndex_};
    std::memcpy(out_, &header, kTupleHeaderSize);
    return reinterpret_cast<_QV_CORRELATOR_TUPLE*>(out_);
  }
  std::uint32_t Hash() const { return hash_; }

 private:
  NTSTATUS AddAny(const _QV_DIMENSION_DATA& value);

  std::uint8_t* out_;
  std::uint32_t capacity_;
  std::uint16_t tableIndex_;
  std::uint16_t count_;
  std::uint16_t added_ = 0;
  std::uint32_t dataOffset_;
  std::uint32_t hash_ = 0;
};

// A new tuple from `heap` (the general pool when null); free it with QvTupleFree and the same heap.
NTSTATUS QvTupleCreate(Utils::LocalHeap* heap, std::uint16_t tableIndex, const _QV_DIMENSION_DATA* dims,
                       std::uint16_t count, _QV_CORRELATOR_TUPLE** tuple);
// A copy of `source` with another table index.
NTSTATUS QvTupleDuplicate(Utils::LocalHeap* heap, const _QV_CORRELATOR_TUPLE* source, std::uint16_t tableIndex,
                          _QV_CORRELATOR_TUPLE** tuple);
void QvTupleFree(Utils::LocalHeap* heap, _QV_CORRELATOR_TUPLE* tuple);

// A new tuple of the listed dimensions of `source`, in the listed order, with `tableIndex`; 0xC000000D
// when an index is beyond the source's dimensions.
NTSTATUS PopulateTupleByDimensions(Utils::LocalHeap* heap, const _QV_CORRELATOR_TUPLE* source,
                                   std::uint16_t tableIndex, const std::uint16_t* indexes, std::uint16_t count,
                                   _QV_CORRELATOR_TUPLE** tuple);

// Orders by total length, dimension count, table index, then the bytes after the header. Inline: a
// bucket search compares many tuples per call.
inline std::uint32_t QvTupleCompare(const _QV_CORRELATOR_TUPLE* first, const _QV_CORRELATOR_TUPLE* second) {
  if (first->Length != second->Length) return first->Length < second->Length ? kTupleLess : kTupleGreater;
  if (first->DimensionCount != second->DimensionCount) {
    return first->DimensionCount < second->DimensionCount ? kTupleLess : kTupleGreater;
  }
  if (first->TableIndex != second->TableIndex) return first->TableIndex < second->TableIndex ? kTupleLess : kTupleGreater;
  const auto* a = reinterpret_cast<const std::uint8_t*>(first) + kTupleHeaderSize;
  const auto* b = reinterpret_cast<const std::uint8_t*>(second) + kTupleHeaderSize;
  std::uint32_t left = first->Length - kTupleHeaderSize;
  // Eight bytes at a time: byte order is the order of the words read big-endian.
  static_assert(std::endian::native == std::endian::little);
  for (; left >= 8; left -= 8, a += 8, b += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? kTupleLess : kTupleGreater;
  }
  const int rest = left == 0 ? 0 : std::memcmp(a, b, left);
  return rest < 0 ? kTupleLess : (rest > 0 ? kTupleGreater : kTupleEqual);
}
// The first 16 bytes of QvTupleCompare's order as two numbers: (length, dimension count, table index)
// and the first 8 bytes after the header (zero-filled, read big-endian). Two tuples whose sort keys
// differ are ordered as their sort keys are; equal sort keys of tuples of at most 16 bytes mean equal
// tuples; longer ones need QvTupleCompare.
struct TupleSortKey {
  std::uint64_t Shape;
  std::uint64_t Head;
};

inline TupleSortKey QvTupleSortKey(const _QV_CORRELATOR_TUPLE* tuple) {
  TupleSortKey key{std::uint64_t{tuple->Length} << 32 | std::uint64_t{tuple->DimensionCount} << 16 | tuple->TableIndex, 0};
  const std::uint32_t body = tuple->Length - kTupleHeaderSize;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(tuple) + kTupleHeaderSize;
  if (body >= 8) {
    std::memcpy(&key.Head, bytes, 8);
  } else {
    for (std::uint32_t i = 0; i < body; ++i) key.Head |= std::uint64_t{bytes[i]} << (8 * i);
  }
  static_assert(std::endian::native == std::endian::little);
  key.Head = __builtin_bswap64(key.Head);
  return key;
}

// The same order between the tuple these values would build and `second`, without building it.
std::uint32_t QvTupleCompareDimensions(std::uint16_t tableIndex, const _QV_DIMENSION_DATA* dims,
                                       std::uint16_t count, const _QV_CORRELATOR_TUPLE* second);

// Read back. An inline 8-byte value reports length 8. 0xC000000D for an index out of range or a
// buffer shorter than the value; 0xE005001C for an absent value in a tuple without a table.
NTSTATUS QvTupleGetDimensionLength(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index, std::uint32_t* length);
NTSTATUS QvTupleGetDimensionData(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index, void* buffer,
                                 std::uint32_t bufferLength);
// Copies at most `bufferLength` bytes of the value and reports how many.
NTSTATUS QvTupleGetPartialDimensionData(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index, void* buffer,
                                        std::uint32_t bufferLength, std::uint32_t* copied);
// The bytes the bucket hash takes for a dimension: inline values and out-of-line values of at most 8
// bytes themselves, longer ones as their 4-byte CRC-32.
NTSTATUS QvTupleGetDimensionIndexData(const _QV_CORRELATOR_TUPLE* tuple, std::uint16_t index,
                                      std::uint8_t (&data)[8], std::uint32_t* length);

// The bucket hash of instance and wildcard tables: CRC-32 chained over each dimension's index data.
std::uint32_t ComputeHashValueByIndex(const _QV_CORRELATOR_TUPLE* tuple);
// The same hash of the tuple these values build, without building it: a value of at most 8 bytes is
// its own index data, a longer one its CRC-32.
std::uint32_t ComputeHashValueByIndexOfValues(const _QV_DIMENSION_DATA* dims, std::uint16_t count);
// CRC-32 chained over the first min(length, 8) bytes of each value.
std::uint32_t ComputeHashValueByDims(const _QV_DIMENSION_DATA* dims, std::uint16_t count);

}  // namespace Correlators

#include "Source/Engine/Correlators/Tuple.h"

#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Correlators;
using Bytes = std::vector<std::uint8_t>;

struct TupleDeleter {
  void operator()(_QV_CORRELATOR_TUPLE* t) const { QvTupleFree(nullptr, t); }
};
using TuplePtr = std::unique_ptr<_QV_CORRELATOR_TUPLE, TupleDeleter>;

std::vector<_QV_DIMENSION_DATA> Dims(const std::vector<Bytes>& values) {
  std::vector<_QV_DIMENSION_DATA> dims;
  for (const Bytes& v : values) dims.push_back({static_cast<std::uint32_t>(v.size()), v.empty() ? nullptr : v.data()});
  return dims;
}

TuplePtr Make(const std::vector<Bytes>& values, std::uint16_t table = 0) {
  const auto dims = Dims(values);
  _QV_CORRELATOR_TUPLE* t = nullptr;
  EXPECT_EQ(QvTupleCreate(nullptr, table, dims.data(), static_cast<std::uint16_t>(dims.size()), &t), STATUS_SUCCESS);
  return TuplePtr(t);
}

Bytes ReadBack(const _QV_CORRELATOR_TUPLE* t, std::uint16_t i) {
  std::uint32_t length = 0;
  EXPECT_EQ(QvTupleGetDimensionLength(t, i, &length), STATUS_SUCCESS);
  Bytes out(length);
  EXPECT_EQ(QvTupleGetDimensionData(t, i, out.data(), length), STATUS_SUCCESS);
  return out;
}

std::uint32_t DescriptorWord(const _QV_CORRELATOR_TUPLE* t, std::uint16_t i, int word) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const std::uint8_t*>(t) + 8 + 8 * i + 4 * word, 4);
  return w;
}

TEST(CorrelatorTuple, StoresEachLengthInItsFormAndReadsItBack) {
  struct Case {
    const char* name;
    Bytes value;
    bool outOfLine;
  };
  const std::vector<Case> cases = {
      {"absent", {}, false},
      {"one byte", {0x7F}, false},
      {"three bytes", {1, 2, 3}, false},
      {"four bytes", {0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"five bytes", {1, 2, 3, 4, 5}, true},
      {"eight bytes, bit 31 clear", {1, 2, 3, 0x7F, 5, 6, 7, 8}, false},
      {"eight bytes, bit 31 set", {1, 2, 3, 0x80, 5, 6, 7, 8}, true},
      {"twenty bytes", Bytes(20, 0xAB), true},
  };
  for (const Case& c : cases) {
    const TuplePtr t = Make({{9}, c.value, {4, 4, 4, 4, 4, 4}}, 3);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->DimensionCount, 3) << c.name;
    EXPECT_EQ(t->TableIndex, 3) << c.name;
    const std::uint32_t expectedLength = 8 + 24 + (c.outOfLine ? c.value.size() : 0) + 6;
    EXPECT_EQ(t->Length, expectedLength) << c.name;
    EXPECT_EQ(ReadBack(t.get(), 0), Bytes{9}) << c.name;
    EXPECT_EQ(ReadBack(t.get(), 1), c.value) << c.name;
    EXPECT_EQ(ReadBack(t.get(), 2), Bytes(6, 4)) << c.name;
    if (c.outOfLine) EXPECT_EQ(DescriptorWord(t.get(), 1, 1), 32u) << c.name;  // data right after descriptors
  }
  // The inline mark: bit 31 of word 0.
  const TuplePtr inl = Make({{1, 2, 3, 0x7F, 5, 6, 7, 8}});
  EXPECT_EQ(DescriptorWord(inl.get(), 0, 0), 0xFF030201u);
}

TEST(CorrelatorTuple, ReadBackRefusesBadIndexesAndShortBuffers) {
  const TuplePtr t = Make({{1, 2, 3, 4, 5}, {}});
  std::uint8_t buffer[8];
  std::uint32_t length = 0;
  EXPECT_EQ(QvTupleGetDimensionLength(t.get(), 2, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QvTupleGetDimensionData(t.get(), 0, buffer, 4), STATUS_INVALID_PARAMETER);
  std::uint32_t copied = 0;
  EXPECT_EQ(QvTupleGetPartialDimensionData(t.get(), 0, buffer, 4, &copied), STATUS_SUCCESS);
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(QvTupleGetDimensionData(t.get(), 1, buffer, 8), STATUS_SUCCESS);
  const TuplePtr none = Make({{}}, kNoTableIndex);
  EXPECT_EQ(QvTupleGetDimensionData(none.get(), 0, buffer, 8), kStatusEmptyDimension);
}

TEST(CorrelatorTuple, RefusesLengthsThatDoNotFit) {
  const std::uint8_t byte = 0;
  const std::vector<_QV_DIMENSION_DATA> huge = {{0x7FFFFFFF, &byte}, {0x7FFFFFFF, &byte}, {0x7FFFFFFF, &byte}};
  std::uint32_t length = 0;
  EXPECT_EQ(QvTupleGetLength(huge.data(), 3, &length), STATUS_INTEGER_OVERFLOW);
  const _QV_DIMENSION_DATA negative{0x80000000u, &byte};
  EXPECT_EQ(QvTupleGetLength(&negative, 1, &length), STATUS_INVALID_PARAMETER);
  _QV_CORRELATOR_TUPLE* t = reinterpret_cast<_QV_CORRELATOR_TUPLE*>(1);
  EXPECT_EQ(QvTupleCreate(nullptr, 0, huge.data(), 3, &t), STATUS_INTEGER_OVERFLOW);
  EXPECT_EQ(t, nullptr);
  std::uint8_t small[16];
  const Bytes five{1, 2, 3, 4, 5};
  const std::vector<Bytes> values{five};
  const auto dims = Dims(values);
  EXPECT_EQ(QvTuplePopulate(small, sizeof small, 0, dims.data(), 1), STATUS_INVALID_PARAMETER);
}

TEST(CorrelatorTuple, CompareOrdersByLengthCountTableThenBytes) {
  const Bytes a{1, 2, 3}, b{1, 2, 4}, longer(20, 1), longer2(20, 2);
  struct Case {
    const char* name;
    std::vector<Bytes> first;
    std::uint16_t firstTable;
    std::vector<Bytes> second;
    std::uint16_t secondTable;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"equal", {a, longer}, 0, {a, longer}, 0, kTupleEqual},
      {"table index differs", {a}, 0, {a}, 1, kTupleLess},
      {"bytes differ", {b}, 0, {a}, 0, kTupleGreater},
      {"out-of-line bytes differ", {longer}, 0, {longer2}, 0, kTupleLess},
      {"shorter first", {a}, 5, {longer}, 0, kTupleLess},
      {"fewer dimensions", {Bytes(8, 0xF0)}, 0, {a, a}, 0, kTupleLess},  // both 24 bytes long
      {"empty tuples", {}, 0, {}, 0, kTupleEqual},
  };
  for (const Case& c : cases) {
    const TuplePtr first = Make(c.first, c.firstTable);
    const TuplePtr second = Make(c.second, c.secondTable);
    EXPECT_EQ(QvTupleCompare(first.get(), second.get()), c.expected) << c.name;
    const auto dims = Dims(c.first);
    EXPECT_EQ(QvTupleCompareDimensions(c.firstTable, dims.data(), static_cast<std::uint16_t>(dims.size()), second.get()),
              c.expected)
        << c.name;
  }
}

TEST(CorrelatorTuple, HashesTakeTheIndexDataOfEachDimension) {
  const Bytes three{1, 2, 3}, twenty(20, 0x5A), eightHigh{1, 2, 3, 0x80, 5, 6, 7, 8}, eightLow{1, 2, 3, 0x7F, 5, 6, 7, 8};
  EXPECT_EQ(ComputeHashValueByIndex(Make({three}).get()), Crc32(0, three.data(), 3));
  const std::uint32_t inner = Crc32(0, twenty.data(), 20);
  EXPECT_EQ(ComputeHashValueByIndex(Make({twenty}).get()), Crc32(0, &inner, 4));
  EXPECT_EQ(ComputeHashValueByIndex(Make({eightHigh}).get()), Crc32(0, eightHigh.data(), 8));
  EXPECT_EQ(ComputeHashValueByIndex(Make({eightLow}).get()), Crc32(0, eightLow.data(), 8));
  const std::uint32_t chained = Crc32(Crc32(0, three.data(), 3), eightLow.data(), 8);
  EXPECT_EQ(ComputeHashValueByIndex(Make({three, {}, eightLow}).get()), chained);
  const std::vector<Bytes> values{three, twenty};
  const auto dims = Dims(values);
  EXPECT_EQ(ComputeHashValueByDims(dims.data(), 2), Crc32(Crc32(0, three.data(), 3), twenty.data(), 8));
  // The table index is not part of the hash, so projections onto another table land alike.
  EXPECT_EQ(ComputeHashValueByIndex(Make({three}, 4).get()), ComputeHashValueByIndex(Make({three}, 9).get()));
}

// The writer builds, value by value, the very tuple QvTupleCreate builds, and takes its bucket hash on
// the way; a buffer one byte short is refused, never overrun.
TEST(CorrelatorTuple, TheWriterBuildsTheSameTupleAndHash) {
  const Bytes three{1, 2, 3}, four{9, 8, 7, 6}, five{1, 2, 3, 4, 5}, twenty(20, 0x5A),
      eightHigh{1, 2, 3, 0x80, 5, 6, 7, 8}, eightLow{1, 2, 3, 0x7F, 5, 6, 7, 8};
  const std::vector<std::vector<Bytes>> cases = {
      {}, {three}, {four, {}}, {eightLow}, {eightHigh}, {five, twenty}, {three, twenty, eightHigh, eightLow, {}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const TuplePtr expected = Make(cases[n], 6);
    const auto dims = Dims(cases[n]);
    const auto count = static_cast<std::uint16_t>(dims.size());
    EXPECT_EQ(ComputeHashValueByIndexOfValues(dims.data(), count), ComputeHashValueByIndex(expected.get())) << n;
    alignas(8) std::uint8_t buffer[128];
    std::memset(buffer, 0xEE, sizeof buffer);
    TupleWriter writer(buffer, expected->Length, 6, count);
    for (const _QV_DIMENSION_DATA& d : dims) ASSERT_EQ(writer.Add(d), STATUS_SUCCESS) << n;
    const _QV_CORRELATOR_TUPLE* written = writer.Finish();
    EXPECT_EQ(std::memcmp(written, expected.get(), expected->Length), 0) << n;
    EXPECT_EQ(buffer[expected->Length], 0xEE) << n;
    EXPECT_EQ(writer.Hash(), ComputeHashValueByIndex(expected.get())) << n;
    if (expected->Length > kTupleHeaderSize + kTupleDescriptorSize * count) {  // has out-of-line data
      TupleWriter tight(buffer, expected->Length - 1, 6, count);
      NTSTATUS last = STATUS_SUCCESS;
      for (const _QV_DIMENSION_DATA& d : dims) {
        if (last = tight.Add(d); !NT_SUCCESS(last)) break;
      }
      EXPECT_EQ(last, STATUS_BUFFER_TOO_SMALL) << n;
    }
  }
  alignas(8) std::uint8_t buffer[64];
  TupleWriter writer(buffer, sizeof buffer, 0, 2);
  EXPECT_EQ(writer.Add({0x80000004u, three.data()}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(writer.Add({4, nullptr}), STATUS_INVALID_PARAMETER);
}

TEST(CorrelatorTuple, ProjectionCopiesTheListedDimensionsInOrder) {
  const Bytes small{7}, big(12, 3), eight{1, 0, 0, 0, 2, 0, 0, 0};
  const TuplePtr source = Make({small, big, eight}, 0);
  const std::uint16_t order[] = {2, 1, 1};
  _QV_CORRELATOR_TUPLE* projected = nullptr;
  ASSERT_EQ(PopulateTupleByDimensions(nullptr, source.get(), 5, order, 3, &projected), STATUS_SUCCESS);
  const TuplePtr owned(projected);
  EXPECT_EQ(QvTupleCompare(projected, Make({eight, big, big}, 5).get()), kTupleEqual);
  const std::uint16_t bad[] = {0, 3};
  _QV_CORRELATOR_TUPLE* none = nullptr;
  EXPECT_EQ(PopulateTupleByDimensions(nullptr, source.get(), 5, bad, 2, &none), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
}

TEST(CorrelatorTuple, LocalHeapTuplesAndDuplicates) {
  Utils::LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, NonPagedPool), STATUS_SUCCESS);
  const Bytes big(40, 9);
  const std::vector<Bytes> values{big};
  const auto dims = Dims(values);
  _QV_CORRELATOR_TUPLE* onHeap = nullptr;
  ASSERT_EQ(QvTupleCreate(&heap, 2, dims.data(), 1, &onHeap), STATUS_SUCCESS);
  EXPECT_TRUE(heap.IsValidAddress(onHeap));
  _QV_CORRELATOR_TUPLE* copy = nullptr;
  ASSERT_EQ(QvTupleDuplicate(nullptr, onHeap, 7, &copy), STATUS_SUCCESS);
  const TuplePtr owned(copy);
  EXPECT_EQ(copy->TableIndex, 7);
  EXPECT_EQ(ReadBack(copy, 0), big);
  QvTupleFree(&heap, onHeap);
}

}  // namespace

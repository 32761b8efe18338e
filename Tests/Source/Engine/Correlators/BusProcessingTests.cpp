#include "Source/Engine/Correlators/BusProcessing.h"

#include "Source/Engine/Correlators/CorrelatorStatus.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Engine/Correlators/FakeEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace Correlators;
using CorrelatorsTest::FakeEvent;

constexpr _QV_EVENT_TYPE kType = 0x1FFE0001;
constexpr std::uint16_t kString = 3501, kBuffer = 3502, kU16 = 3503, kU64 = 3504, kOptional64 = 3505,
                        kNoSize = 3506, kUnknown = 3599;

class CorrelatorBusProcessing : public ::testing::Test {
 protected:
  CorrelatorBusProcessing() {
    bus_.AddField(kString, 0xA006);
    bus_.AddField(kBuffer, 0xC02A);
    bus_.AddField(kU16, 11);
    bus_.AddField(kU64, 2);
    bus_.AddField(kOptional64, 2);
    bus_.AddField(kNoSize, 6);
    bus_.AddEventType(kType, {{kString, 1, 0}, {kBuffer, 2, 0}, {kU16, 3, 0}, {kU64, 4, 0},
                              {kOptional64, 5, kEventFieldOptional}, {kNoSize, 6, kEventFieldOptional}});
    event_.Set(kString, &string_);
    event_.Set(kBuffer, &buffer_);
    event_.Set(kU16, &u16_);
    event_.Set(kU64, &u64_);
    event_.Set(kNoSize, &u64_);
  }

  NTSTATUS Build(std::vector<std::uint16_t> ids, _QV_CORRELATOR_TUPLE** tuple) {
    // Field id lists come from the configuration blob, unaligned: pass them at an odd address.
    std::vector<std::uint8_t> bytes(1 + 2 * ids.size());
    if (!ids.empty()) std::memcpy(bytes.data() + 1, ids.data(), 2 * ids.size());
    return BusProcessing::CreateAndInitializeTupleByEvent(nullptr, &bus_, &event_, 4,
                                                          static_cast<std::uint16_t>(ids.size()), bytes.data() + 1, tuple);
  }

  static std::vector<std::uint8_t> Value(const _QV_CORRELATOR_TUPLE* t, std::uint16_t i) {
    std::uint32_t length = 0;
    EXPECT_EQ(QvTupleGetDimensionLength(t, i, &length), STATUS_SUCCESS);
    std::vector<std::uint8_t> out(length);
    EXPECT_EQ(QvTupleGetDimensionData(t, i, out.data(), length), STATUS_SUCCESS);
    return out;
  }

  EventsTest::ManifestBus bus_;
  FakeEvent event_{kType};
  char16_t text_[3] = {u'a', u'b', u'c'};
  UNICODE_STRING string_{6, 6, text_};
  std::uint8_t bytes_[5] = {9, 8, 7, 6, 5};
  _SIZED_BUFFER buffer_{5, bytes_};
  std::uint16_t u16_ = 0xBEEF;
  std::uint64_t u64_ = 0x0102030405060708;
};

TEST_F(CorrelatorBusProcessing, TakesEachFieldByItsTypeInListOrder) {
  _QV_CORRELATOR_TUPLE* t = nullptr;
  ASSERT_EQ(Build({kU64, kString, kBuffer, kU16, kOptional64}, &t), STATUS_SUCCESS);
  EXPECT_EQ(t->DimensionCount, 5);
  EXPECT_EQ(t->TableIndex, 4);
  std::uint64_t v = 0;
  std::memcpy(&v, Value(t, 0).data(), 8);
  EXPECT_EQ(v, u64_);
  EXPECT_EQ(Value(t, 1), (std::vector<std::uint8_t>{'a', 0, 'b', 0, 'c', 0}));
  EXPECT_EQ(Value(t, 2), (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));
  EXPECT_EQ(Value(t, 3), (std::vector<std::uint8_t>{0xEF, 0xBE}));
  std::memcpy(&v, Value(t, 4).data(), 8);
  EXPECT_EQ(v, g_MissingFieldSentry);
  QvTupleFree(nullptr, t);
}

TEST_F(CorrelatorBusProcessing, FailuresBuildNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ids;
    NTSTATUS expected;
  };
  FakeEvent lacking(kType);
  const std::vector<Case> cases = {
      {"type without a size", {kU16, kNoSize}, kStatusFieldTypeHasNoSize},
      {"unknown field", {kUnknown}, STATUS_QV_FIELD_NOT_IN_MANIFEST},
  };
  for (const Case& c : cases) {
    _QV_CORRELATOR_TUPLE* t = reinterpret_cast<_QV_CORRELATOR_TUPLE*>(1);
    EXPECT_EQ(Build(c.ids, &t), c.expected) << c.name;
    EXPECT_EQ(t, nullptr) << c.name;
  }
  const std::uint8_t ids[2] = {kU16 & 0xFF, kU16 >> 8};
  _QV_CORRELATOR_TUPLE* t = nullptr;
  EXPECT_EQ(BusProcessing::CreateAndInitializeTupleByEvent(nullptr, &bus_, &lacking, 0, 1, ids, &t),
            kStatusMandatoryFieldMissing);
  EXPECT_EQ(t, nullptr);
}

// A call's key goes into its frame when it fits and onto the heap when it does not; either way it is
// the tuple the heap builder makes, and a failure leaves nothing.
TEST_F(CorrelatorBusProcessing, KeysInTheCallersBufferWhenTheyFit) {
  const std::vector<std::uint16_t> ids = {kU64, kString, kBuffer};
  std::vector<std::uint8_t> raw(2 * ids.size());
  std::memcpy(raw.data(), ids.data(), raw.size());
  _QV_CORRELATOR_TUPLE* expected = nullptr;
  ASSERT_EQ(Build(ids, &expected), STATUS_SUCCESS);
  Utils::LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, NonPagedPool), STATUS_SUCCESS);
  struct Case {
    std::uint32_t bufferLength;
    bool inBuffer;
  } cases[] = {{256, true}, {expected->Length, true}, {expected->Length - 1, false}, {0, false}};
  for (const Case& c : cases) {
    alignas(8) std::uint8_t buffer[256];
    _QV_CORRELATOR_TUPLE* t = nullptr;
    std::uint32_t hash = 0;
    ASSERT_EQ(BusProcessing::CreateTupleByEventInBuffer(buffer, c.bufferLength, &heap, &bus_, &event_, 4, 3,
                                                        raw.data(), &t, &hash),
              STATUS_SUCCESS)
        << c.bufferLength;
    EXPECT_EQ(hash, ComputeHashValueByIndex(expected)) << c.bufferLength;
    EXPECT_EQ(t == reinterpret_cast<_QV_CORRELATOR_TUPLE*>(buffer), c.inBuffer) << c.bufferLength;
    EXPECT_EQ(heap.IsValidAddress(t), !c.inBuffer) << c.bufferLength;
    EXPECT_EQ(QvTupleCompare(t, expected), kTupleEqual) << c.bufferLength;
    BusProcessing::FreeTupleByEvent(buffer, &heap, t);
  }
  EXPECT_TRUE(heap.IsEmpty());  // the heap's tuples went back
  FakeEvent lacking(kType);
  alignas(8) std::uint8_t buffer[256];
  _QV_CORRELATOR_TUPLE* t = reinterpret_cast<_QV_CORRELATOR_TUPLE*>(1);
  EXPECT_EQ(BusProcessing::CreateTupleByEventInBuffer(buffer, sizeof buffer, &heap, &bus_, &lacking, 0, 1, raw.data(), &t),
            kStatusMandatoryFieldMissing);
  EXPECT_EQ(t, nullptr);
  QvTupleFree(nullptr, expected);
}

TEST_F(CorrelatorBusProcessing, NoFieldsGiveAHeaderOnlyTuple) {
  _QV_CORRELATOR_TUPLE* t = nullptr;
  ASSERT_EQ(Build({}, &t), STATUS_SUCCESS);
  EXPECT_EQ(t->Length, kTupleHeaderSize);
  EXPECT_EQ(t->DimensionCount, 0);
  QvTupleFree(nullptr, t);
}

}  // namespace

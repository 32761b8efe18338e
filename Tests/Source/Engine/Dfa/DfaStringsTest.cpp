// Event fields turned into DFA string inputs.

#include "Source/Engine/Dfa/DfaStrings.h"

#include <gtest/gtest.h>

#include <string>

#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Engine/Correlators/FakeEvent.h"

namespace {

using namespace Dfa;

constexpr _QV_EVENT_TYPE kType = 0x1FFE0002;
constexpr std::uint16_t kU32 = 3601, kU16 = 3602, kU64 = 3603, kU8 = 3604, kText = 3605, kBuffer = 3606, kTags = 3607,
                        kIpv4 = 3608, kUnknown = 3699;

class DfaStrings : public ::testing::Test {
 protected:
  DfaStrings() {
    bus_.AddField(kU32, 4);
    bus_.AddField(kU16, 11);
    bus_.AddField(kU64, 2);
    bus_.AddField(kU8, 12);
    bus_.AddField(kText, 0xA006);
    bus_.AddField(kBuffer, 0xC02A);
    bus_.AddField(kTags, 0x8817);
    bus_.AddField(kIpv4, 25);
    event_.Set(kU32, &u32_);
    event_.Set(kU16, &u16_);
    event_.Set(kU64, &u64_);
    event_.Set(kU8, &u8_);
    event_.Set(kText, &text_);
    event_.Set(kBuffer, &buffer_);
    event_.Set(kTags, &u64_);
    event_.Set(kIpv4, &u32_);
  }

  NTSTATUS Process(std::vector<std::uint16_t> ids, std::uint32_t maximum = 12) {
    return ProcessStrings(&context_, &event_, inputs_, scratch_, made_, ids.data(),
                          static_cast<std::uint32_t>(ids.size()), maximum);
  }
  std::u16string Text(std::uint32_t i) const {
    return std::u16string(reinterpret_cast<const char16_t*>(inputs_[i]->Buffer), inputs_[i]->Length / 2);
  }

  EventsTest::ManifestBus bus_;
  _EVENTBUS_CONTEXT context_{&bus_, nullptr};
  CorrelatorsTest::FakeEvent event_{kType};
  std::uint32_t u32_ = 123;
  std::uint16_t u16_ = 65535;
  std::uint64_t u64_ = 0xFFFFFFFFFFFFFFFFull;
  std::uint8_t u8_ = 7;
  char16_t chars_[3] = {u'a', u'b', u'c'};
  UNICODE_STRING text_{6, 6, chars_};
  std::uint8_t bytes_[2] = {1, 2};
  _SIZED_BUFFER buffer_{2, bytes_};
  const _SIZED_BUFFER* inputs_[12];
  _SIZED_BUFFER scratch_[12];
  UNICODE_STRING* made_[12];
};

TEST_F(DfaStrings, IntegersBecomeDecimalTextAtTheirWidth) {
  ASSERT_EQ(Process({kU32, kU16, kU64, kU8, kIpv4}), STATUS_SUCCESS);
  EXPECT_EQ(Text(0), u"123");
  EXPECT_EQ(inputs_[0]->Length, 6u);
  EXPECT_EQ(Text(1), u"65535");
  EXPECT_EQ(Text(2), u"18446744073709551615") << "64-bit words are numbers, not strings";
  EXPECT_EQ(Text(3), u"7");
  EXPECT_EQ(Text(4), u"123");
  for (int i = 0; i < 5; ++i) EXPECT_NE(made_[i], nullptr);
  FreeProcessedStrings(made_, 5);
  EXPECT_EQ(made_[0], nullptr);
}

TEST_F(DfaStrings, StringsAndBuffersAreReadInPlace) {
  ASSERT_EQ(Process({kText, kBuffer}), STATUS_SUCCESS);
  EXPECT_EQ(Text(0), u"abc");
  EXPECT_EQ(inputs_[1], &buffer_) << "a sized buffer is passed through without a copy";
  EXPECT_EQ(made_[0], nullptr);
  EXPECT_EQ(made_[1], nullptr);
  FreeProcessedStrings(made_, 2);
}

TEST_F(DfaStrings, FailuresStopAtTheFirstBadFieldAndWhatWasMadeIsStillFreed) {
  struct Case {
    std::uint16_t bad;
    NTSTATUS status;
  };
  for (const Case c : {Case{kUnknown, kStatusFieldUnusable}, Case{kTags, kStatusFieldUnusable}}) {
    EXPECT_EQ(Process({kU32, c.bad, kU16}), c.status);
    EXPECT_NE(made_[0], nullptr);
    EXPECT_EQ(inputs_[2], nullptr) << "the loop ends at the first failure";
    FreeProcessedStrings(made_, 3);
  }
  CorrelatorsTest::FakeEvent partial{kType};
  partial.Set(kU32, &u32_);
  ASSERT_EQ(ProcessStrings(&context_, &partial, inputs_, scratch_, made_,
                           std::vector<std::uint16_t>{kU32, kText}.data(), 2, 12),
            kStatusFieldMissing);
  EXPECT_NE(made_[0], nullptr);
  FreeProcessedStrings(made_, 2);
  EXPECT_EQ(Process(std::vector<std::uint16_t>(13, kU32), 12), STATUS_INVALID_PARAMETER);
}

}  // namespace

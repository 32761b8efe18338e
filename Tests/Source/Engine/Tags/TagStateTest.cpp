#include "Source/Engine/Tags/TagState.h"

#include "Tests/Source/Engine/Tags/TagTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Tags::TagState;
using TagTest::Tag;

struct StateDeleter {
  void operator()(TagState* s) const { s->Release(); }
};
using StatePtr = std::unique_ptr<TagState, StateDeleter>;

StatePtr NewState(const std::vector<std::uint64_t>& values = {}) {
  TagState* raw = nullptr;
  EXPECT_EQ(TagState::Create(&raw), STATUS_SUCCESS);
  for (std::uint64_t v : values) EXPECT_EQ(raw->AddTag(v), STATUS_SUCCESS);
  return StatePtr(raw);
}

std::vector<std::uint64_t> All(const TagState& state, std::uint32_t flags = 0) {
  std::vector<std::uint64_t> out;
  _QV_TAG_ENUMERATION context{};
  std::uint64_t tag = 0;
  NTSTATUS status = state.GetFirst(flags, &context, &tag);
  while (status == STATUS_SUCCESS) {
    out.push_back(tag);
    status = state.GetNext(&context, &tag);
  }
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  return out;
}

TEST(TagStateTest, PlacementBetweenBitmapAndArray) {
  struct Case {
    std::uint64_t tag;
    bool inBitmap;
  };
  const Case cases[] = {
      {0, true},
      {5, true},
      {511, true},
      {512, false},
      {Tag(1, 5), false},
      {0x0001000000000005ull, false},  // further bits set: not a small tag
      {0xFFFFFFFFFFFFFFFFull, false},
  };
  for (const Case& c : cases) {
    StatePtr state = NewState({c.tag});
    const Tags::Bitmap* bitmap = state->BitmapPart();
    const bool bitSet = bitmap != nullptr && bitmap->TestBit(static_cast<std::int64_t>(c.tag));
    EXPECT_EQ(bitSet, c.inBitmap) << std::hex << c.tag;
    EXPECT_EQ(state->ArrayPart().Count(), c.inBitmap ? 0u : 1u) << std::hex << c.tag;
    EXPECT_TRUE(state->Exists(c.tag)) << std::hex << c.tag;
    std::uint32_t count = 0;
    ASSERT_EQ(state->Count(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
  }
}

TEST(TagStateTest, ArrayKeepsOneCopyAndGrowsByTwenty) {
  StatePtr state = NewState();
  EXPECT_FALSE(state->ArrayPart().Exists());
  ASSERT_EQ(state->AddTag(1000), STATUS_SUCCESS);
  ASSERT_EQ(state->AddTag(1000), STATUS_SUCCESS);
  EXPECT_EQ(state->ArrayPart().Count(), 1u);
  EXPECT_EQ(state->ArrayPart().Capacity(), 10u);
  // The further bits take no part in equality inside the array: the first copy stays.
  ASSERT_EQ(state->AddTag(0xABCD0000000003E8ull), STATUS_SUCCESS);
  EXPECT_EQ(state->ArrayPart().Count(), 1u);
  EXPECT_EQ(state->ArrayPart().At(0), 1000u);

  for (std::uint32_t n = 1001; n < 1010; ++n) ASSERT_EQ(state->AddTag(n), STATUS_SUCCESS);
  EXPECT_EQ(state->ArrayPart().Capacity(), 10u);
  ASSERT_EQ(state->AddTag(999), STATUS_SUCCESS);  // the eleventh, inserted in front
  EXPECT_EQ(state->ArrayPart().Capacity(), 30u);
  for (std::uint32_t n = 2000; n < 2020; ++n) ASSERT_EQ(state->AddTag(n), STATUS_SUCCESS);
  EXPECT_EQ(state->ArrayPart().Capacity(), 50u);

  std::vector<std::uint64_t> all = All(*state);
  ASSERT_EQ(all.size(), 31u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1], all[i]);
}

TEST(TagStateTest, EnumerationGivesBitmapTagsFirstInOrder) {
  StatePtr state = NewState({Tag(1, 5), 700, 300, Tag(0, 4096), 2, 511, Tag(2, 0)});
  EXPECT_EQ(All(*state), (std::vector<std::uint64_t>{2, 300, 511, 700, 4096, Tag(1, 5), Tag(2, 0)}));
  EXPECT_EQ(All(*state, Tags::kEnumerateArrayOnly), (std::vector<std::uint64_t>{700, 4096, Tag(1, 5), Tag(2, 0)}));
}

TEST(TagStateTest, EnumerationOfEmptyStateEndsAtOnceAndStaysEnded) {
  StatePtr state = NewState();
  _QV_TAG_ENUMERATION context{};
  std::uint64_t tag = 77;
  EXPECT_EQ(state->GetFirst(0, &context, &tag), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(state->GetNext(&context, &tag), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(tag, 77u);
}

TEST(TagStateTest, EnumerationSurvivesAShrinkingSharedState) {
  StatePtr state = NewState({1000, 1001, 1002});
  _QV_TAG_ENUMERATION context{};
  std::uint64_t tag = 0;
  ASSERT_EQ(state->GetFirst(0, &context, &tag), STATUS_SUCCESS);
  ASSERT_EQ(state->GetNext(&context, &tag), STATUS_SUCCESS);
  EXPECT_EQ(tag, 1001u);
  state->RemoveAll();
  EXPECT_EQ(state->GetNext(&context, &tag), STATUS_NO_MORE_ENTRIES);
}

TEST(TagStateTest, FirstByTag) {
  StatePtr state = NewState({3, 40, 1000, Tag(1, 5)});
  struct Case {
    std::uint64_t start;
    NTSTATUS status;
    std::uint64_t found;
  };
  const Case cases[] = {
      {0, STATUS_SUCCESS, 3},
      {4, STATUS_SUCCESS, 40},
      {41, STATUS_SUCCESS, 1000},  // no bitmap tag from 41 on: the array from its start
      {512, STATUS_SUCCESS, 1000},
      {1000, STATUS_SUCCESS, 1000},
      {1001, STATUS_SUCCESS, Tag(1, 5)},
      {Tag(1, 6), STATUS_NO_MORE_ENTRIES, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t found = 0;
    EXPECT_EQ(state->FirstByTag(c.start, &found), c.status) << c.start;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(found, c.found) << c.start;
    }
  }
}

TEST(TagStateTest, RemoveRangeTakesOnlyArrayTagsWithinLimits) {
  struct Case {
    std::uint64_t low;
    std::uint64_t high;
    std::vector<std::uint64_t> left;
  };
  const std::vector<std::uint64_t> start = {7, 999, 1000, 1500, 2000, 2001, Tag(1, 1500)};
  const Case cases[] = {
      {1000, 2000, {7, 999, 2001, Tag(1, 1500)}},
      {1500, 1500, {7, 999, 1000, 2000, 2001, Tag(1, 1500)}},
      {1001, 1499, start},                               // nothing in between
      {2000, 1000, start},                               // high below low
      {5, 1000, {7, 1500, 2000, 2001, Tag(1, 1500)}},    // a small low limit still reaches the array
      {2001, Tag(1, 1500), {7, 999, 1000, 1500, 2000}},  // class decides before number
  };
  for (const Case& c : cases) {
    StatePtr state = NewState(start);
    state->RemoveRange(c.low, c.high);
    EXPECT_EQ(All(*state), c.left) << c.low << ".." << c.high;
  }
}

TEST(TagStateTest, UnionAndDifference) {
  StatePtr a = NewState({1, 2, 600, 700});
  StatePtr b = NewState({2, 3, 700, 800});
  ASSERT_EQ(a->AddState(*b), STATUS_SUCCESS);
  EXPECT_EQ(All(*a), (std::vector<std::uint64_t>{1, 2, 3, 600, 700, 800}));
  StatePtr c = NewState({1, 800, 900});
  a->RemoveState(*c);
  EXPECT_EQ(All(*a), (std::vector<std::uint64_t>{2, 3, 600, 700}));
  a->RemoveState(*a);
  EXPECT_TRUE(a->IsEmpty());
}

TEST(TagStateTest, SwapExchangesContents) {
  StatePtr a = NewState({1, 600});
  StatePtr b = NewState({Tag(3, 3)});
  a->Swap(*b);
  EXPECT_EQ(All(*a), (std::vector<std::uint64_t>{Tag(3, 3)}));
  EXPECT_EQ(All(*b), (std::vector<std::uint64_t>{1, 600}));
  EXPECT_FALSE(a->Exists(1));
}

TEST(TagStateTest, ConfiguredValuesMustAllBeU64) {
  const std::uint64_t values[] = {5, 5000};
  struct Case {
    std::uint16_t type;
    std::uint16_t length;
    bool nullValue;
    NTSTATUS status;
  };
  const Case cases[] = {
      {3, 8, false, STATUS_SUCCESS},
      {2, 8, false, STATUS_QV_BAD_TAG_VALUE},
      {3, 4, false, STATUS_QV_BAD_TAG_VALUE},
      {3, 8, true, STATUS_QV_BAD_TAG_VALUE},
  };
  for (const Case& c : cases) {
    // The second item carries the case; a refused entry adds nothing, not even the good first item.
    const _TAG_VALUE items[] = {{3, 8, &values[0]}, {c.type, c.length, c.nullValue ? nullptr : &values[1]}};
    const _TAG_VALUES config{2, items};
    StatePtr state = NewState();
    EXPECT_EQ(state->AddTagValues(&config), c.status) << c.type << "/" << c.length;
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(All(*state), (std::vector<std::uint64_t>{5, 5000}));
    } else {
      EXPECT_TRUE(state->IsEmpty());
    }
  }
}

TEST(TagStateTest, ConfiguredValuesMayBeUnaligned) {
  alignas(8) std::uint8_t blob[16] = {};
  const std::uint64_t value = Tag(4, 44);
  std::memcpy(blob + 1, &value, sizeof(value));
  const _TAG_VALUE item{3, 8, blob + 1};
  const _TAG_VALUES config{1, &item};
  StatePtr state = NewState();
  ASSERT_EQ(state->AddTagValues(&config), STATUS_SUCCESS);
  EXPECT_TRUE(state->Exists(value));
}

TEST(TagStateTest, NullTagPointerAddsNothing) {
  const _QV_TAG good{600};
  const _QV_TAG* tags[] = {&good, nullptr};
  StatePtr state = NewState();
  EXPECT_EQ(state->AddTags(tags, 2), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(state->IsEmpty());
}

TEST(TagBitmapTest, InitializeAndBufferOwnership) {
  Tags::Bitmap bitmap;
  EXPECT_EQ(bitmap.Initialize(0, -1), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(bitmap.Initialize(10, 5), STATUS_INVALID_PARAMETER_2);
  ASSERT_EQ(bitmap.Initialize(0, 512), STATUS_SUCCESS);
  EXPECT_EQ(bitmap.ByteLength(), 64u);
  EXPECT_TRUE(bitmap.OwnsBuffer());
  EXPECT_EQ(bitmap.SetBit(512), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(bitmap.TestBit(-1));

  std::uint8_t caller[2] = {0x01, 0xFF};
  Tags::Bitmap borrowed;
  ASSERT_EQ(borrowed.InitializeWithBuffer(0, 12, caller, 0), STATUS_SUCCESS);
  EXPECT_FALSE(borrowed.OwnsBuffer());
  EXPECT_EQ(caller[1], 0x0F) << "bits past the range are cleared";
  ASSERT_EQ(borrowed.SetBit(3), STATUS_SUCCESS);
  EXPECT_EQ(caller[0], 0x09) << "a borrowed buffer is written in place";

  Tags::Bitmap copied;
  ASSERT_EQ(copied.InitializeWithBuffer(0, 12, caller, Tags::Bitmap::kCopyBuffer), STATUS_SUCCESS);
  EXPECT_TRUE(copied.OwnsBuffer());
  ASSERT_EQ(copied.ClearBit(0), STATUS_SUCCESS);
  EXPECT_EQ(caller[0], 0x09) << "a copied buffer is independent";
  EXPECT_EQ(copied.CountSetBits(), 5u);
}

TEST(TagBitmapTest, SetClearAndFind) {
  Tags::Bitmap a;
  Tags::Bitmap b;
  ASSERT_EQ(a.Initialize(0, 512), STATUS_SUCCESS);
  ASSERT_EQ(b.Initialize(0, 512), STATUS_SUCCESS);
  for (int bit : {0, 63, 64, 300}) ASSERT_EQ(a.SetBit(bit), STATUS_SUCCESS);
  for (int bit : {63, 511}) ASSERT_EQ(b.SetBit(bit), STATUS_SUCCESS);
  ASSERT_EQ(a.SetBits(b), STATUS_SUCCESS);
  EXPECT_EQ(a.CountSetBits(), 5u);
  EXPECT_EQ(a.FindFirstSet(1), 63u);
  EXPECT_EQ(a.FindFirstSet(65), 300u);
  EXPECT_EQ(a.FindFirstSet(512), Tags::Bitmap::kNotFound);
  ASSERT_EQ(a.ClearBits(b), STATUS_SUCCESS);
  EXPECT_EQ(a.FindFirstSet(301), Tags::Bitmap::kNotFound);
  Tags::Bitmap other;
  ASSERT_EQ(other.Initialize(0, 256), STATUS_SUCCESS);
  EXPECT_EQ(a.SetBits(other), STATUS_INVALID_PARAMETER);
}

}  // namespace

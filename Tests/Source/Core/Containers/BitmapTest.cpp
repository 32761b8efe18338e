#include "Source/Core/Containers/Bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

namespace {

struct BitmapFixture {
  std::uint32_t words[3] = {};
  _RTL_BITMAP bitmap{};
  explicit BitmapFixture(std::uint32_t bits, std::initializer_list<std::uint32_t> set = {}) {
    RtlInitializeBitMap(&bitmap, words, bits);
    for (std::uint32_t index : set) words[index / 32] |= 1u << (index % 32);
  }
};

TEST(BitmapTest, FindSetBits) {
  struct Case {
    std::uint32_t size;
    std::initializer_list<std::uint32_t> set;
    std::uint32_t count;
    std::uint32_t hint;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {64, {3}, 1, 10, 3},                    // wraps to the start
      {64, {3}, 2, 10, QV_BITMAP_NOT_FOUND},  // only single bits are served
      {64, {3}, 0, 0, QV_BITMAP_NOT_FOUND},
      {64, {3, 40}, 1, 10, 40},
      {64, {3, 40}, 1, 40, 40},  // the hint itself counts
      {64, {3, 40}, 1, 41, 3},
      {64, {3, 40}, 1, 64, 3},  // hint at the size counts as 0
      {64, {40}, 1, 1000, 40},
      {64, {}, 1, 5, QV_BITMAP_NOT_FOUND},
      {70, {69}, 1, 65, 69},                  // partial last word
      {70, {75}, 1, 0, QV_BITMAP_NOT_FOUND},  // a bit past the size is not part of the bitmap
      {70, {75, 2}, 1, 60, 2},
      {0, {}, 1, 0, QV_BITMAP_NOT_FOUND},
  };
  for (const Case& c : cases) {
    BitmapFixture f(c.size, c.set);
    EXPECT_EQ(RtlFindSetBits(&f.bitmap, c.count, c.hint), c.expected) << "size " << c.size << " hint " << c.hint;
  }
}

TEST(BitmapTest, SetAndClearChangeOneBitAndGivePreviousValue) {
  BitmapFixture f(40);
  EXPECT_FALSE(RtlSetBits(&f.bitmap, 35));
  EXPECT_EQ(f.words[1], 1u << 3);
  EXPECT_TRUE(RtlSetBits(&f.bitmap, 35));  // already set: unchanged
  EXPECT_EQ(f.words[1], 1u << 3);
  EXPECT_EQ(f.words[0], 0u);
  EXPECT_TRUE(RtlTestBit(&f.bitmap, 35));
  EXPECT_TRUE(RtlClearBits(&f.bitmap, 35));
  EXPECT_FALSE(RtlClearBits(&f.bitmap, 35));
  EXPECT_EQ(f.words[1], 0u);
  // Outside the bitmap nothing is touched.
  EXPECT_FALSE(RtlSetBits(&f.bitmap, 40));
  EXPECT_FALSE(RtlSetBits(&f.bitmap, 95));
  EXPECT_EQ(f.words[1] | f.words[2], 0u);
  EXPECT_FALSE(RtlTestBit(&f.bitmap, 95));
}

TEST(BitmapTest, WholeWordsAndCounts) {
  BitmapFixture f(40);
  f.words[2] = 0x12345678;  // not a word of this bitmap
  RtlSetAllBits(&f.bitmap);
  EXPECT_EQ(f.words[0], 0xFFFFFFFFu);
  EXPECT_EQ(f.words[1], 0xFFFFFFFFu);  // the whole covering word, past bit 40 too
  EXPECT_EQ(f.words[2], 0x12345678u);
  EXPECT_EQ(RtlNumberOfSetBits(&f.bitmap), 40u);  // bits past the size are not counted
  RtlClearBits(&f.bitmap, 0);
  EXPECT_EQ(RtlNumberOfSetBits(&f.bitmap), 39u);
  RtlClearAllBits(&f.bitmap);
  EXPECT_EQ(f.words[1], 0u);
  EXPECT_EQ(f.words[2], 0x12345678u);
  EXPECT_EQ(RtlNumberOfSetBits(&f.bitmap), 0u);

  BitmapFixture exact(64, {0, 31, 32, 63});
  EXPECT_EQ(RtlNumberOfSetBits(&exact.bitmap), 4u);
  EXPECT_EQ(RtlNumberOfSetBitsUlongPtr(0), 0u);
  EXPECT_EQ(RtlNumberOfSetBitsUlongPtr(0x8000000000000001ULL), 2u);
  EXPECT_EQ(RtlNumberOfSetBitsUlongPtr(~0ULL), 64u);
}

}  // namespace

#include "Source/utils/FixedArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// A kernel-style record: fixed arrays keep the record's exact layout, starting at any byte offset.
#pragma pack(push, 1)
struct NotifyRecord {
  std::uint8_t kind;
  FixedArray32<std::uint8_t> versionString;
  FixedArray512<std::uint8_t> argument;
  std::uint16_t tail;
};
#pragma pack(pop)
static_assert(sizeof(NotifyRecord) == 1 + 32 + 512 + 2);
static_assert(offsetof(NotifyRecord, versionString) == 1 && offsetof(NotifyRecord, argument) == 33);

template <class Array>
void ExpectIndexBounds() {
  Array array{};
  constexpr auto n = static_cast<std::ptrdiff_t>(Array::size());
  EXPECT_TRUE(array.set(n - 1, 7));
  EXPECT_EQ(array.at(n - 1), 7);
  EXPECT_TRUE(array.set(0, 1));
  for (std::ptrdiff_t bad : {n, n + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{-n}, PTRDIFF_MAX, PTRDIFF_MIN}) {
    const Array before = array;
    ASSERT_FALSE(array.at(bad)) << bad;
    EXPECT_EQ(array.at(bad).error(), FixedArrayError::indexOutOfRange);
    EXPECT_FALSE(array.set(bad, 9)) << bad;
    bool called = false;
    EXPECT_FALSE(array.modify(bad, [&](std::uint8_t&) { called = true; })) << bad;
    EXPECT_FALSE(called);
    EXPECT_TRUE(std::equal(array.begin(), array.end(), before.begin())) << bad;
  }
}

TEST(FixedArray, ElementAccessIsCheckedAtBothEnds) {
  ExpectIndexBounds<FixedArray512<std::uint8_t>>();
  ExpectIndexBounds<FixedArray32<std::uint8_t>>();
}

TEST(FixedArray, WritesAreVisibleThroughEveryAccessPath) {
  FixedArray32<std::uint8_t> array{};
  EXPECT_EQ(array.size(), 32u);
  EXPECT_FALSE(array.empty());
  EXPECT_EQ(std::count(array.begin(), array.end(), 0), 32);
  ASSERT_TRUE(array.modify(3, [](std::uint8_t& v) { v += 5; }));
  EXPECT_EQ(array.at(3), 5);
  array.withUnsafeMutableBufferPointer([](std::span<std::uint8_t, 32> view) { view[31] = 0xEE; });
  EXPECT_EQ(array.at(31), 0xEE);
  const std::size_t seen = array.withUnsafeBufferPointer([](std::span<const std::uint8_t, 32> view) {
    return static_cast<std::size_t>(std::count(view.begin(), view.end(), 0));
  });
  EXPECT_EQ(seen, 30u);
  FixedArray32<std::uint8_t> copy = array;  // a copy owns its own elements
  ASSERT_TRUE(copy.set(3, 0));
  EXPECT_EQ(array.at(3), 5);
}

TEST(FixedArray, RangesAndIndexMovesAreBounded) {
  using A = FixedArray32<std::uint8_t>;
  A array{};
  for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(array.set(i, i));

  auto slice = array.subrange(10, 20);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->size(), 10u);
  EXPECT_EQ(slice->at(10), 10);  // keeps the base's indices
  EXPECT_EQ(slice->at(19), 19);
  EXPECT_FALSE(slice->at(9));
  EXPECT_FALSE(slice->at(20));
  EXPECT_TRUE(array.subrange(0, 32));
  EXPECT_FALSE(array.subrange(0, 33));
  EXPECT_FALSE(array.subrange(-1, 3));
  EXPECT_FALSE(array.subrange(5, 4));

  const std::uint8_t replacement[] = {0xA, 0xB};
  EXPECT_TRUE(array.replaceSubrange(30, 32, replacement));
  EXPECT_EQ(array.at(31), 0xB);
  const A before = array;
  EXPECT_FALSE(array.replaceSubrange(31, 33, replacement));  // past the end
  EXPECT_FALSE(array.replaceSubrange(0, 3, replacement));    // count differs
  EXPECT_TRUE(std::equal(array.begin(), array.end(), before.begin()));

  EXPECT_TRUE(array.swapAt(0, 1));
  EXPECT_EQ(array.at(0), 1);
  EXPECT_FALSE(array.swapAt(0, 32));

  EXPECT_EQ(A::index(30, 2), 32);
  EXPECT_FALSE(A::index(30, 3));
  EXPECT_FALSE(A::index(-1, 1));
  EXPECT_EQ(A::index(0, 10, 5).value(), std::optional<std::ptrdiff_t>());  // passes the limit
  EXPECT_EQ(A::index(0, 5, 10).value(), std::optional<std::ptrdiff_t>(5));
  EXPECT_EQ(A::index(10, -5, 0).value(), std::optional<std::ptrdiff_t>(5));
  EXPECT_FALSE(A::index(0, 5, 33));
  EXPECT_EQ(A::distance(32, 0), -32);
  EXPECT_FALSE(A::distance(0, 33));
  EXPECT_EQ(A::indexAfter(31), 32);
  EXPECT_EQ(A::indexAfter(40), 41);  // no bound check, only overflow
  EXPECT_EQ(A::indexBefore(0), -1);
  EXPECT_FALSE(A::indexAfter(PTRDIFF_MAX));
  EXPECT_FALSE(A::indexBefore(PTRDIFF_MIN));
  EXPECT_FALSE(A::index(0, PTRDIFF_MAX));
  EXPECT_FALSE(A::index(1, PTRDIFF_MAX, 0));
}

TEST(FixedArray, TextDecoding) {
  FixedArray512<std::uint8_t> argument{};
  ASSERT_TRUE(argument.replaceSubrange(0, 3, std::vector<std::uint8_t>{'a', 'b', 'c'}));
  auto text = StringFromFixedArray(argument, StringEncoding::utf8);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 512u);
  EXPECT_EQ(*text, "abc" + std::string(509, '\0'));

  struct Case {
    std::vector<std::uint8_t> bytes;
    StringEncoding encoding;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{0xFF}, StringEncoding::utf8, std::nullopt},
      {{0xC0, 0x80}, StringEncoding::utf8, std::nullopt},        // overlong NUL
      {{0xED, 0xA0, 0x80}, StringEncoding::utf8, std::nullopt},  // encoded surrogate
      {{0xE2, 0x82}, StringEncoding::utf8, std::nullopt},        // cut short
      {{0xE2, 0x82, 0xAC}, StringEncoding::utf8, "\xE2\x82\xAC"},
      {{'1', 0, '8', 0}, StringEncoding::utf16LittleEndian, "18"},
      {{0xAC, 0x20}, StringEncoding::utf16LittleEndian, "\xE2\x82\xAC"},
      {{0x3D, 0xD8, 0x00, 0xDE}, StringEncoding::utf16LittleEndian, "\xF0\x9F\x98\x80"},
      {{0x00, 0xDC}, StringEncoding::utf16LittleEndian, std::nullopt},  // lone low surrogate
      {{0x3D, 0xD8}, StringEncoding::utf16LittleEndian, std::nullopt},  // high surrogate at the end
      {{0x3D, 0xD8, 'a', 0}, StringEncoding::utf16LittleEndian, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringFromBytes(c.bytes, c.encoding), c.expected) << c.bytes.size();
  }
  FixedArray32<std::uint8_t> field{};
  ASSERT_TRUE(field.set(0, 0xFF));
  EXPECT_EQ(StringFromFixedArray(field, StringEncoding::utf8), std::nullopt);
  // A UTF-16 field is 16 code units, NULs included.
  EXPECT_EQ(StringFromFixedArray(FixedArray32<std::uint8_t>{}, StringEncoding::utf16LittleEndian)->size(), 16u);
}

}  // namespace

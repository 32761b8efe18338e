#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Source/Core/Events/FieldTypes.h"

namespace {

TEST(GetDataTypeSize, FollowsTheSizeTable) {
  struct Case {
    std::uint16_t type;
    std::uint32_t size;
  };
  const Case cases[] = {
      {0, 0},       {1, 8},       {2, 8},       {3, 4},       {4, 4},       {5, 8},      {6, 0},      {7, 4},
      {8, 4},       {9, 0},       {10, 8},      {11, 2},      {12, 1},      {13, 8},     {14, 8},     {15, 0},
      {16, 4},      {17, 0},      {18, 8},      {19, 0},      {20, 0},      {21, 1},     {22, 8},     {23, 0},
      {24, 0},      {25, 4},      {26, 0},      {27, 0},      {28, 4},      {29, 2},     {30, 8},     {31, 0},
      {38, 0},      {39, 8},      {40, 8},      {41, 0},      {43, 0},      {44, 4},     {45, 0},     {46, 2},
      {47, 0},      {48, 4},      {49, 0},      {51, 0},      {52, 8},      {53, 0},     {0x00FF, 0}, {0x1000, 0},
      {0x2000, 16}, {0xA006, 16}, {0x4000, 16}, {0xC02A, 16}, {0x6000, 16}, {0x0400, 8}, {0x0800, 8}, {0x8817, 8},
      {0x0801, 8},  {0x8035, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetDataTypeSize(c.type), c.size) << "type 0x" << std::hex << c.type;
}

TEST(ClassifyFieldType, StringAndBufferBitsWinOverReferenceBits) {
  using Events::ClassifyFieldType;
  using Events::FieldKind;
  EXPECT_EQ(ClassifyFieldType(0xA006), FieldKind::String);
  EXPECT_EQ(ClassifyFieldType(0xC02A), FieldKind::SizedBuffer);
  EXPECT_EQ(ClassifyFieldType(0x2C00), FieldKind::String);
  EXPECT_EQ(ClassifyFieldType(0x8817), FieldKind::Reference);
  EXPECT_EQ(ClassifyFieldType(0x0400), FieldKind::Reference);
  EXPECT_EQ(ClassifyFieldType(0x0801), FieldKind::UnsupportedReference);
  EXPECT_EQ(ClassifyFieldType(0x0C00), FieldKind::UnsupportedReference);
  EXPECT_EQ(ClassifyFieldType(5), FieldKind::Scalar);
}

// Every length through the short-value moves and past them: each byte lands once in place, none beside
// the value is touched (the overlapping moves must not spill past the end or start early).
TEST(CopyValueBytes, CopiesEveryLengthExactly) {
  constexpr std::size_t kGuard = 8;
  std::vector<std::uint8_t> source(200);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t length = 0; length <= 130; ++length) {
    std::vector<std::uint8_t> target(length + 2 * kGuard, 0xEE);
    // Source offset 3 keeps the copies unaligned.
    Events::CopyValueBytes(target.data() + kGuard, source.data() + 3, length);
    for (std::size_t i = 0; i < target.size(); ++i) {
      const bool inside = i >= kGuard && i < kGuard + length;
      ASSERT_EQ(target[i], inside ? source[3 + i - kGuard] : 0xEE) << "length " << length << ", byte " << i;
    }
  }
}

}  // namespace

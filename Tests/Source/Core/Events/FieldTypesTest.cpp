#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// A value that ends exactly where its mapping ends (an inaccessible page after it) or starts exactly
// where it starts (one before it): the fixed-size moves must neither read nor write a byte outside the
// value, at any length and any alignment of either end. A stray access faults.
class GuardedPage {
 public:
  GuardedPage() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(mapped);
    if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
      munmap(base_, 3 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 3 * page_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
  bool Mapped() const { return base_ != nullptr; }
  std::uint8_t* Begin() const { return base_ + page_; }
  std::uint8_t* End() const { return base_ + 2 * page_; }

 private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

TEST(CopyValueBytes, NeverTouchesABytePastEitherEndOfAGuardedMapping) {
  GuardedPage source;
  GuardedPage target;
  ASSERT_TRUE(source.Mapped() && target.Mapped());
  for (std::uint8_t* at = source.Begin(); at != source.End(); ++at) {
    *at = static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(at) * 13 + 5);
  }
  for (std::size_t length = 0; length <= 130; ++length) {
    for (std::size_t skew = 0; skew < 8; ++skew) {
      // Source flush against the page after it, target flush against the page before it, and the reverse.
      const std::uint8_t* froms[] = {source.End() - length, source.Begin() + skew};
      std::uint8_t* tos[] = {target.Begin() + skew, target.End() - length};
      for (int pair = 0; pair < 2; ++pair) {
        std::memset(target.Begin(), 0xEE, static_cast<std::size_t>(target.End() - target.Begin()));
        Events::CopyValueBytes(tos[pair], froms[pair], length);
        ASSERT_EQ(std::memcmp(tos[pair], froms[pair], length), 0) << "length " << length << ", skew " << skew;
        const auto untouched = [](std::uint8_t byte) { return byte == 0xEE; };
        ASSERT_TRUE(std::all_of(target.Begin(), tos[pair], untouched)) << "length " << length << ", skew " << skew;
        ASSERT_TRUE(std::all_of(tos[pair] + length, target.End(), untouched))
            << "length " << length << ", skew " << skew;
      }
    }
  }
}

}  // namespace

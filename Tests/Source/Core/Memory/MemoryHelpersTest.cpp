#include "Source/Core/Memory/CacheAligned.h"
#include "Source/Core/Memory/MemoryHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(MemoryCompareTest, MapsToGenericResults) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t length;
    RTL_GENERIC_COMPARE_RESULTS expected;
  };
  const Case cases[] = {
      {"abc", "abd", 3, GenericLessThan}, {"abd", "abc", 3, GenericGreaterThan},   {"abc", "abd", 2, GenericEqual},
      {"x", "y", 0, GenericEqual},        {"\x80", "\x7f", 1, GenericGreaterThan},  // bytes compare unsigned
  };
  for (const Case& c : cases) EXPECT_EQ(QvMemoryCompare(c.a, c.b, c.length), c.expected) << c.a << " " << c.b;
}

TEST(DoesItFitTest, Table) {
  struct Case {
    std::uint64_t start, size, reserve, end, minimum, alignment;
    bool fits;
  };
  const Case cases[] = {
      {0x1000, 0x100, 0x10, 0x2000, 0x1010, 0x1000, true},
      {0x1000, 0x1000, 0x10, 0x2000, 0x1010, 0x1000, true},     // ends exactly at end
      {0x1000, 0x1001, 0x10, 0x2000, 0x1010, 0x1000, false},    // passes end
      {0x1000, 0x100, 0x0F, 0x2000, 0x1010, 0x1000, false},     // reserve short of the minimum
      {0x1000, 0x100, 0x10, 0x2008, 0x1010, 0x10, false},       // end not aligned
      {UINT64_MAX - 1, 4, 0, UINT64_MAX, 0, 1, false},          // start + size wraps
      {0x1000, 0x10, UINT64_MAX, 0x2000, 0x10, 0x1000, false},  // start + reserve wraps
  };
  for (const Case& c : cases)
    EXPECT_EQ(DoesItFit(c.start, c.size, c.reserve, c.end, c.minimum, c.alignment), c.fits) << std::hex << c.start;
}

TEST(CacheAlignedTest, ElementLength) {
  struct Case {
    std::uint32_t length;
    NTSTATUS status;
    std::uint32_t aligned;
  };
  const Case cases[] = {{0, STATUS_SUCCESS, 0},
                        {1, STATUS_SUCCESS, 64},
                        {64, STATUS_SUCCESS, 64},
                        {65, STATUS_SUCCESS, 128},
                        {0xFFFFFFC0, STATUS_SUCCESS, 0xFFFFFFC0},
                        {0xFFFFFFC1, STATUS_INTEGER_OVERFLOW, 0}};
  for (const Case& c : cases) {
    std::uint32_t aligned = 0;
    EXPECT_EQ(QvGetCacheAlignedElementLength(c.length, &aligned), c.status) << c.length;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(aligned, c.aligned) << c.length;
    }
  }
}

TEST(CacheAlignedTest, BufferLength) {
  std::uint32_t total = 0;
  EXPECT_EQ(QvGetCacheBufferAlignedLength(40, 3, &total), STATUS_SUCCESS);
  EXPECT_EQ(total, 192u);
  EXPECT_EQ(QvGetCacheBufferAlignedLength(64, 0x4000000, &total), STATUS_INTEGER_OVERFLOW);  // 2^32
  EXPECT_EQ(QvGetCacheBufferAlignedLength(64, 0x3FFFFFF, &total), STATUS_SUCCESS);
  EXPECT_EQ(total, 0xFFFFFFC0u);
  EXPECT_EQ(QvGetCacheBufferAlignedLength(0xFFFFFFC1, 1, &total), STATUS_INTEGER_OVERFLOW);
}

TEST(CacheAlignedTest, ElementAddresses) {
  void* buffer = QvAllocateCacheAlignedBuffer(NonPagedPool, 3 * 64);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 64, 0u);
  auto* base = static_cast<char*>(buffer);
  EXPECT_EQ(QvGetCacheAlignedElementAddress(base, 40, 2), base + 128);
  EXPECT_EQ(QvGetCacheAlignedElementAddress(base, 0xFFFFFFC1, 0), nullptr);
  EXPECT_EQ(QvGetCacheAlignedElementAddressUnsafe(base, 64, 2), base + 128);
  void* top = reinterpret_cast<void*>(UINTPTR_MAX - 63);
  EXPECT_EQ(QvGetCacheAlignedElementAddressUnsafe(top, 64, 1), nullptr);
  EXPECT_EQ(QvGetCacheAlignedElementAddress(top, 1, 1), nullptr);
  QvFreeCacheAlignedBuffer(buffer);
}

}  // namespace

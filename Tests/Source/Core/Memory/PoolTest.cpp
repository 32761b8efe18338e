#include "Source/Core/Memory/Lookaside.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Memory/SizedBufferAlloc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(PoolTest, ZeroByteRequestGivesDistinctUsableBlocks) {
  for (POOL_TYPE type : {NonPagedPool, PagedPool}) {
    void* a = AllocatePool(type, 0, PoolTag("QVts"));
    void* b = AllocatePool(type, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    *static_cast<char*>(a) = 1;  // at least one byte is usable
    FreePool(a, PoolTag("QVts"));
    FreePool(b);
  }
  FreePool(nullptr);
}

TEST(PoolTest, TagPacksFirstCharacterLowest) { EXPECT_EQ(PoolTag("QVqe"), 0x65715651u); }

TEST(LookasideTest, EveryBlockHasTheListSizeAndGoesBackToThePool) {
  _LOOKASIDE_LIST_EX list{};
  ASSERT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, PagedPool, 0, 48, PoolTag("QVqe"), 0), STATUS_SUCCESS);
  EXPECT_EQ(list.Size, 48u);
  EXPECT_EQ(list.PoolType, PagedPool);
  EXPECT_EQ(list.Tag, PoolTag("QVqe"));
  // Blocks are independent allocations: writing all of one leaves the other intact (ASan would catch
  // a block smaller than the list's size).
  void* a = ExAllocateFromLookasideListEx(&list);
  void* b = ExAllocateFromLookasideListEx(&list);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::memset(a, 0xAA, 48);
  std::memset(b, 0x55, 48);
  EXPECT_EQ(static_cast<unsigned char*>(a)[47], 0xAA);
  ExFreeToLookasideListEx(&list, a);
  ExFreeToLookasideListEx(&list, b);
  ExFreeToLookasideListEx(&list, nullptr);
  ExDeleteLookasideListEx(&list);
}

struct SizedPair {
  const char* a;
  std::uint32_t aLen;
  const char* b;
  std::uint32_t bLen;
  bool equal;
};

TEST(SizedBufferTest, EqualComparesLengthAndBytes) {
  const SizedPair cases[] = {
      {"abc", 3, "abc", 3, true}, {"abc", 3, "abd", 3, false}, {"abc", 3, "abcd", 4, false},
      {"", 0, "", 0, true},       {"abc", 2, "abd", 2, true},  {"\0x", 2, "\0y", 2, false},
  };
  for (const SizedPair& c : cases) {
    _SIZED_BUFFER* a = AllocateSizedBuffer(c.aLen, NonPagedPool);
    _SIZED_BUFFER* b = AllocateSizedBuffer(c.bLen, PagedPool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Length, c.aLen);
    // Header and data share one block: the data follows the header.
    EXPECT_EQ(reinterpret_cast<char*>(a->Buffer), reinterpret_cast<char*>(a) + sizeof(_SIZED_BUFFER));
    std::memcpy(a->Buffer, c.a, c.aLen);
    std::memcpy(b->Buffer, c.b, c.bLen);
    EXPECT_EQ(EqualSizedBuffer(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualSizedBuffer(b, a), c.equal);
    FreePool(a);
    FreePool(b);
  }
}

TEST(SizedBufferTest, NullBuffers) {
  _SIZED_BUFFER* a = AllocateSizedBuffer(1, NonPagedPool);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(EqualSizedBuffer(nullptr, nullptr));
  EXPECT_FALSE(EqualSizedBuffer(a, nullptr));
  EXPECT_FALSE(EqualSizedBuffer(nullptr, a));
  FreePool(a);
}

}  // namespace

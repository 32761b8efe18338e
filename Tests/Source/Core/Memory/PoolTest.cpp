#include "Source/Core/Memory/Lookaside.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Memory/PoolFaultInjection.h"
#include "Source/Core/Memory/SizedBufferAlloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

TEST(LookasideTest, ABoundedListHandsOutAtMostItsLimitAndEachBlockGivenBackRestoresOne) {
  _LOOKASIDE_LIST_EX list{};
  ASSERT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, 0, 32, PoolTag("QVqe"), 0),
            STATUS_SUCCESS);
  QvSetLookasideListLimit(&list, 3);
  void* blocks[3];
  for (void*& block : blocks) {
    block = ExAllocateFromLookasideListEx(&list);
    ASSERT_NE(block, nullptr);
  }
  EXPECT_EQ(QvLookasideListOutstanding(&list), 3u);
  EXPECT_EQ(ExAllocateFromLookasideListEx(&list), nullptr) << "the limit is out";
  EXPECT_EQ(ExAllocateFromLookasideListEx(&list), nullptr);
  EXPECT_EQ(QvLookasideListOutstanding(&list), 3u) << "a refused take leaves the count as it was";

  ExFreeToLookasideListEx(&list, nullptr);  // gives nothing back
  EXPECT_EQ(QvLookasideListOutstanding(&list), 3u);
  ExFreeToLookasideListEx(&list, blocks[1]);
  EXPECT_EQ(QvLookasideListOutstanding(&list), 2u);
  blocks[1] = ExAllocateFromLookasideListEx(&list);
  EXPECT_NE(blocks[1], nullptr) << "a block given back can be taken again";
  EXPECT_EQ(ExAllocateFromLookasideListEx(&list), nullptr);

  // A take the pool refuses uses up none of the supply.
  ExFreeToLookasideListEx(&list, blocks[0]);
  {
    PoolFaultInjection::ScopedFailure failure;
    EXPECT_EQ(ExAllocateFromLookasideListEx(&list), nullptr);
  }
  EXPECT_EQ(QvLookasideListOutstanding(&list), 2u);
  blocks[0] = ExAllocateFromLookasideListEx(&list);
  EXPECT_NE(blocks[0], nullptr);
  for (void* block : blocks) ExFreeToLookasideListEx(&list, block);
  EXPECT_EQ(QvLookasideListOutstanding(&list), 0u);

  // Without a limit nothing is refused or counted.
  _LOOKASIDE_LIST_EX open{};
  ASSERT_EQ(ExInitializeLookasideListEx(&open, nullptr, nullptr, NonPagedPool, 0, 32, PoolTag("QVqe"), 0),
            STATUS_SUCCESS);
  std::vector<void*> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(ExAllocateFromLookasideListEx(&open));
    ASSERT_NE(many.back(), nullptr);
  }
  EXPECT_EQ(QvLookasideListOutstanding(&open), 0u);
  for (void* block : many) ExFreeToLookasideListEx(&open, block);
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

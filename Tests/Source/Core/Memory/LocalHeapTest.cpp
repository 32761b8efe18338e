#include "Source/Core/Memory/LocalHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using Utils::LocalHeap;

// The whole span can be handed out in one piece exactly when every region has been joined back
// into one free region.
void ExpectOneFreeRegion(LocalHeap& heap) {
  void* all = heap.Allocate(heap.GetAllocationLimit());
  ASSERT_NE(all, nullptr) << "free regions were not joined";
  heap.Free(all);
}

TEST(LocalHeapTest, InitializeSizes) {
  struct Case {
    std::size_t requested;
    std::size_t limit;
  };
  const Case cases[] = {{0, 4096 - 32}, {100, 4096 - 32}, {4096, 4096 - 32}, {5000, 5008 - 32}};
  for (const Case& c : cases) {
    LocalHeap heap;
    ASSERT_EQ(heap.Initialize(nullptr, c.requested, PagedPool), STATUS_SUCCESS);
    EXPECT_EQ(heap.GetAllocationLimit(), c.limit) << c.requested;
    ExpectOneFreeRegion(heap);
  }
}

TEST(LocalHeapTest, EmptyHeapGivesNothing) {
  LocalHeap heap;
  EXPECT_EQ(heap.Allocate(1), nullptr);
  EXPECT_EQ(heap.GetAllocationLimit(), 0u);
  int local = 0;
  EXPECT_FALSE(heap.IsValidAddress(&local));
}

TEST(LocalHeapTest, BlockFromLookasideListGoesBack) {
  _LOOKASIDE_LIST_EX list{};
  ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPool, 0, 1024, PoolTag("QVlh"), 0);
  {
    LocalHeap heap;
    ASSERT_EQ(heap.Initialize(&list, 1024, NonPagedPool), STATUS_SUCCESS);
    EXPECT_EQ(heap.GetAllocationLimit(), 1024u - 32);
    EXPECT_NE(heap.Allocate(100), nullptr);  // left allocated: the destructor returns the whole block
  }
}

TEST(LocalHeapTest, AddressValidity) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 100, PagedPool), STATUS_SUCCESS);
  auto* first = static_cast<char*>(heap.Allocate(16));
  ASSERT_NE(first, nullptr);
  char* start = first - 16;
  EXPECT_FALSE(heap.IsValidAddress(start));
  EXPECT_TRUE(heap.IsValidAddress(start + 1));
  EXPECT_TRUE(heap.IsValidAddress(start + 4096 - 16));  // the end header itself
  EXPECT_FALSE(heap.IsValidAddress(start + 4096 - 15));
}

TEST(LocalHeapTest, FirstFitSplitsAndRoundsTo16) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, PagedPool), STATUS_SUCCESS);
  auto* a = static_cast<char*>(heap.Allocate(1));
  auto* b = static_cast<char*>(heap.Allocate(17));
  auto* c = static_cast<char*>(heap.Allocate(0));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(b - a, 32);  // 1 + 16 rounded to 32
  EXPECT_EQ(c - b, 48);  // 17 + 16 rounded to 48
  heap.Free(b);
  // The freed 48-byte region is the first fit for a request that needs 48 or less.
  EXPECT_EQ(heap.Allocate(20), b);
}

TEST(LocalHeapTest, RemainderOf31BytesOrLessIsNotSplit) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, PagedPool), STATUS_SUCCESS);
  const std::size_t limit = heap.GetAllocationLimit();
  // Leaves 16 bytes: not enough for a region, so the whole span is taken and nothing else fits.
  ASSERT_NE(heap.Allocate(limit - 16), nullptr);
  EXPECT_EQ(heap.Allocate(0), nullptr);
}

TEST(LocalHeapTest, OversizedRequestsFail) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, PagedPool), STATUS_SUCCESS);
  EXPECT_EQ(heap.Allocate(heap.GetAllocationLimit() + 1), nullptr);
  EXPECT_EQ(heap.Allocate(SIZE_MAX - 8), nullptr);  // size + 16 overflows
  EXPECT_EQ(heap.Allocate(SIZE_MAX), nullptr);
  ExpectOneFreeRegion(heap);
}

TEST(LocalHeapTest, FreeingMiddleThenFirstJoinsAtTheStart) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, PagedPool), STATUS_SUCCESS);
  auto* a = static_cast<char*>(heap.Allocate(32));
  auto* b = static_cast<char*>(heap.Allocate(32));
  auto* c = static_cast<char*>(heap.Allocate(32));
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(heap.IsEmpty());
  heap.Free(b);
  heap.Free(a);
  // a's and b's regions (48 bytes each) are now one 96-byte region before c.
  EXPECT_EQ(heap.Allocate(96 - 16), a);
  heap.Free(a);
  EXPECT_FALSE(heap.IsEmpty());
  heap.Free(c);
  ExpectOneFreeRegion(heap);
  // Everything given back: the heap can serve another call as it is.
  EXPECT_TRUE(heap.IsEmpty());
  EXPECT_FALSE(LocalHeap().IsEmpty());  // no block yet
}

TEST(LocalHeapTest, ForeignAndRepeatedFreesAreIgnored) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, PagedPool), STATUS_SUCCESS);
  auto* a = static_cast<char*>(heap.Allocate(64));
  auto* b = static_cast<char*>(heap.Allocate(64));
  heap.Free(a);
  heap.Free(a);      // already free
  heap.Free(b + 8);  // not the start of a block
  int local = 0;
  heap.Free(&local);
  heap.Free(nullptr);
  EXPECT_EQ(heap.Allocate(64), a);
}

TEST(LocalHeapTest, RandomPatternsNeverOverlapAndJoinBack) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    LocalHeap heap;
    ASSERT_EQ(heap.Initialize(nullptr, 8192, PagedPool), STATUS_SUCCESS);
    std::map<char*, std::size_t> live;  // block -> size, kept in address order
    std::map<char*, unsigned char> fill;
    for (int step = 0; step < 400; ++step) {
      const bool allocate = live.empty() || rng() % 3 != 0;
      if (allocate) {
        const std::size_t size = rng() % 300;
        auto* block = static_cast<char*>(heap.Allocate(size));
        if (block == nullptr) continue;
        ASSERT_TRUE(heap.IsValidAddress(block));
        auto next = live.lower_bound(block);
        if (next != live.end()) {
          ASSERT_LE(block + size, next->first) << "overlaps the next block";
        }
        if (next != live.begin()) {
          auto prev = std::prev(next);
          ASSERT_LE(prev->first + prev->second, block) << "overlaps the previous block";
        }
        const auto pattern = static_cast<unsigned char>(rng());
        std::memset(block, pattern, size);
        live[block] = size;
        fill[block] = pattern;
      } else {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        for (std::size_t i = 0; i < it->second; ++i)
          ASSERT_EQ(static_cast<unsigned char>(it->first[i]), fill[it->first]) << "block was overwritten";
        heap.Free(it->first);
        fill.erase(it->first);
        live.erase(it);
      }
    }
    // Free in random order; every region joins back into one.
    std::vector<char*> rest;
    for (auto& [block, size] : live) rest.push_back(block);
    std::shuffle(rest.begin(), rest.end(), rng);
    for (char* block : rest) heap.Free(block);
    ExpectOneFreeRegion(heap);
  }
}

TEST(LocalHeapTest, HeapHelpersFallBackToThePool) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 100, PagedPool), STATUS_SUCCESS);
  void* small = Utils::QvHeapAllocate(&heap, PagedPool, 100, PoolTag("QVts"));
  void* large = Utils::QvHeapAllocate(&heap, PagedPool, 5000, PoolTag("QVts"));
  void* unheaped = Utils::QvHeapAllocate(nullptr, PagedPool, 8, PoolTag("QVts"));
  EXPECT_TRUE(heap.IsValidAddress(small));
  EXPECT_FALSE(heap.IsValidAddress(large));
  EXPECT_FALSE(heap.IsValidAddress(unheaped));
  std::memset(large, 0, 5000);
  // ASan reports it when a pool block is handed to the heap or a heap block to free().
  Utils::QvHeapFree(&heap, large, PoolTag("QVts"));
  Utils::QvHeapFree(&heap, small, PoolTag("QVts"));
  Utils::QvHeapFree(nullptr, unheaped, PoolTag("QVts"));
  ExpectOneFreeRegion(heap);
  // A full heap hands out pool blocks.
  void* all = heap.Allocate(heap.GetAllocationLimit());
  void* spill = Utils::QvHeapAllocate(&heap, PagedPool, 16, PoolTag("QVts"));
  ASSERT_NE(spill, nullptr);
  EXPECT_FALSE(heap.IsValidAddress(spill));
  Utils::QvHeapFree(&heap, spill, PoolTag("QVts"));
  Utils::QvHeapFree(&heap, all, PoolTag("QVts"));
}

TEST(LocalHeapDeathTest, OverwrittenHeaderStopsTheProcess) {
  LocalHeap heap;
  ASSERT_EQ(heap.Initialize(nullptr, 4096, PagedPool), STATUS_SUCCESS);
  auto* a = static_cast<char*>(heap.Allocate(32));
  auto* b = static_cast<char*>(heap.Allocate(32));
  ASSERT_TRUE(a && b);
  std::memset(b - 8, 0, 8);  // b's back link, as an overrun of a would leave it
  EXPECT_DEATH(heap.Free(b), "FatalListEntryError");
  EXPECT_DEATH(heap.Allocate(4000), "FatalListEntryError");
}

}  // namespace

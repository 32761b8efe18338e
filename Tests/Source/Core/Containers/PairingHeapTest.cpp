#include "Source/Core/Containers/PairingHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

using Utils::_HEAP_NODE;
using Utils::PairingHeap;

std::uintptr_t Tag(const _HEAP_NODE* node) { return reinterpret_cast<std::uintptr_t>(PairingHeap::GetNodeData(node)); }
void* AsData(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

TEST(PairingHeapTest, ReversedKeysPopAscending) {
  PairingHeap heap;
  std::vector<_HEAP_NODE*> nodes;
  for (std::uint64_t key = 1000; key > 0; --key) {
    _HEAP_NODE* node = PairingHeap::CreateNode(AsData(key));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(heap.Push(node, key), STATUS_SUCCESS);
    nodes.push_back(node);
  }
  EXPECT_EQ(heap.Push(nodes[10], 5), STATUS_QV_HEAP_NODE_IN_HEAP);
  std::uint64_t top = 0;
  ASSERT_EQ(heap.Top(&top), STATUS_SUCCESS);
  EXPECT_EQ(top, 1u);
  for (std::uint64_t expected = 1; expected <= 1000; ++expected) {
    _HEAP_NODE* node = heap.Pop();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(Tag(node), expected);
    EXPECT_FALSE(PairingHeap::IsNodeInHeap(node));
    heap.FreeNode(node);
  }
  EXPECT_TRUE(heap.IsEmpty());
}

TEST(PairingHeapTest, EqualKeysPopInPushOrder) {
  for (int count : {2, 3, 4, 7, 64}) {
    PairingHeap heap;
    for (int i = 0; i < count; ++i) ASSERT_EQ(heap.Push(PairingHeap::CreateNode(AsData(i)), 42), STATUS_SUCCESS);
    for (int i = 0; i < count; ++i) {
      _HEAP_NODE* node = heap.Pop();
      ASSERT_EQ(Tag(node), static_cast<std::uintptr_t>(i)) << "of " << count;
      heap.FreeNode(node);
    }
  }
}

TEST(PairingHeapTest, EmptyHeap) {
  PairingHeap heap;
  std::uint64_t top = 0;
  EXPECT_EQ(heap.Top(&top), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(top, Utils::kHeapKeyUnset);
  EXPECT_EQ(heap.Pop(), nullptr);
  _HEAP_NODE* node = PairingHeap::CreateNode(nullptr);
  EXPECT_EQ(node->Key, Utils::kHeapKeyUnset);
  EXPECT_FALSE(PairingHeap::IsNodeInHeap(node));
  EXPECT_EQ(heap.Remove(node), STATUS_QV_HEAP_NODE_NOT_IN_HEAP);
  EXPECT_TRUE(heap.IsEmpty());
  heap.FreeNode(node);
}

TEST(PairingHeapTest, PoppedNodeCanBePushedAgain) {
  PairingHeap heap;
  _HEAP_NODE* node = PairingHeap::CreateNode(AsData(1));
  ASSERT_EQ(heap.Push(node, 10), STATUS_SUCCESS);
  ASSERT_EQ(heap.Pop(), node);
  ASSERT_EQ(heap.Push(node, 3), STATUS_SUCCESS);
  std::uint64_t top = 0;
  heap.Top(&top);
  EXPECT_EQ(top, 3u);
  // Left in the heap: the destructor frees it.
}

TEST(PairingHeapTest, RandomPushPopRemoveAgreeWithOrderedModel) {
  std::mt19937_64 rng(99);
  PairingHeap heap;
  std::multimap<std::uint64_t, _HEAP_NODE*> model;
  std::vector<_HEAP_NODE*> inHeap;
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 5 || inHeap.empty()) {
      const std::uint64_t key = rng() % 200;
      _HEAP_NODE* node = PairingHeap::CreateNode(nullptr);
      ASSERT_EQ(heap.Push(node, key), STATUS_SUCCESS);
      model.emplace(key, node);
      inHeap.push_back(node);
    } else if (op < 8) {
      _HEAP_NODE* node = heap.Pop();
      ASSERT_NE(node, nullptr);
      ASSERT_EQ(node->Key, model.begin()->first);
      auto range = model.equal_range(node->Key);
      auto it = std::find_if(range.first, range.second, [&](auto& entry) { return entry.second == node; });
      ASSERT_NE(it, range.second);
      model.erase(it);
      inHeap.erase(std::find(inHeap.begin(), inHeap.end(), node));
      heap.FreeNode(node);
    } else {
      const std::size_t index = rng() % inHeap.size();
      _HEAP_NODE* node = inHeap[index];
      auto range = model.equal_range(node->Key);
      model.erase(std::find_if(range.first, range.second, [&](auto& entry) { return entry.second == node; }));
      inHeap.erase(inHeap.begin() + static_cast<std::ptrdiff_t>(index));
      if (op == 8) {
        ASSERT_EQ(heap.Remove(node), STATUS_SUCCESS);
        EXPECT_FALSE(PairingHeap::IsNodeInHeap(node));
        heap.FreeNode(node);
      } else {
        heap.FreeNode(node);  // freeing a node in the heap takes it out first
      }
    }
    std::uint64_t top = 0;
    if (model.empty()) {
      ASSERT_TRUE(heap.IsEmpty());
    } else {
      ASSERT_EQ(heap.Top(&top), STATUS_SUCCESS);
      ASSERT_EQ(top, model.begin()->first);
    }
  }
  // Nodes still in the heap are freed by its destructor (LeakSanitizer checks).
}

}  // namespace

#include "Source/Core/Containers/AvlTable.h"
#include "Source/Core/Memory/Pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {

struct Entry {
  int key;
  int value;
};

struct Allocator {
  int live = 0;
  bool fail = false;
};

RTL_GENERIC_COMPARE_RESULTS CompareEntries(_RTL_AVL_TABLE*, void* first, void* second) {
  const int a = static_cast<Entry*>(first)->key;
  const int b = static_cast<Entry*>(second)->key;
  if (a < b) return GenericLessThan;
  return a > b ? GenericGreaterThan : GenericEqual;
}

void* AllocateEntry(_RTL_AVL_TABLE* table, std::uint32_t size) {
  auto* allocator = static_cast<Allocator*>(table->TableContext);
  EXPECT_EQ(size, sizeof(_RTL_BALANCED_LINKS) + sizeof(Entry));
  if (allocator->fail) return nullptr;
  allocator->live++;
  return AllocatePool(PagedPool, size);
}

void FreeEntry(_RTL_AVL_TABLE* table, void* block) {
  static_cast<Allocator*>(table->TableContext)->live--;
  FreePool(block);
}

class AvlTableTest : public ::testing::Test {
 protected:
  void SetUp() override { RtlInitializeGenericTableAvl(&table, CompareEntries, AllocateEntry, FreeEntry, &allocator); }
  void TearDown() override {
    while (void* e = RtlEnumerateGenericTableAvl(&table, true)) ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table, e));
    EXPECT_EQ(allocator.live, 0);
  }

  Entry* Insert(int key, int value, bool* isNew = nullptr) {
    Entry e{key, value};
    bool localNew = false;
    return static_cast<Entry*>(RtlInsertElementGenericTableAvl(&table, &e, sizeof(e), isNew ? isNew : &localNew));
  }

  // Checks parent links, balance bytes and order; returns the subtree height.
  int CheckSubtree(_RTL_BALANCED_LINKS* node, _RTL_BALANCED_LINKS* parent, const int* low, const int* high) {
    if (node == nullptr) return 0;
    EXPECT_EQ(node->Parent, parent);
    const int key = reinterpret_cast<Entry*>(node + 1)->key;
    if (low) {
      EXPECT_GT(key, *low);
    }
    if (high) {
      EXPECT_LT(key, *high);
    }
    const int left = CheckSubtree(node->LeftChild, node, low, &key);
    const int right = CheckSubtree(node->RightChild, node, &key, high);
    EXPECT_EQ(node->Balance, right - left) << "at key " << key;
    return 1 + std::max(left, right);
  }
  void CheckShape() { CheckSubtree(table.BalancedRoot.RightChild, &table.BalancedRoot, nullptr, nullptr); }

  std::vector<int> KeysInOrder() {
    std::vector<int> keys;
    void* cursor = nullptr;
    while (auto* e = static_cast<Entry*>(RtlEnumerateGenericTableWithoutSplayingAvl(&table, &cursor)))
      keys.push_back(e->key);
    return keys;
  }

  Allocator allocator;
  _RTL_AVL_TABLE table;
};

TEST_F(AvlTableTest, AgreesWithStdMapOnRandomOperations) {
  std::mt19937 rng(7);
  std::map<int, int> model;
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(rng() % 500);
    switch (rng() % 3) {
      case 0: {
        bool isNew = false;
        Entry* e = Insert(key, step, &isNew);
        ASSERT_NE(e, nullptr);
        auto [it, inserted] = model.emplace(key, step);
        ASSERT_EQ(isNew, inserted);
        ASSERT_EQ(e->value, it->second) << "an existing element keeps its value";
        break;
      }
      case 1: {
        Entry probe{key, 0};
        ASSERT_EQ(RtlDeleteElementGenericTableAvl(&table, &probe), model.erase(key) == 1);
        break;
      }
      default: {
        Entry probe{key, 0};
        auto* e = static_cast<Entry*>(RtlLookupElementGenericTableAvl(&table, &probe));
        auto it = model.find(key);
        ASSERT_EQ(e != nullptr, it != model.end());
        if (e) {
          ASSERT_EQ(e->value, it->second);
        }
      }
    }
    ASSERT_EQ(RtlNumberGenericTableElementsAvl(&table), model.size());
    if (step % 500 == 0) {
      CheckShape();
      std::vector<int> expected;
      for (auto& [k, v] : model) expected.push_back(k);
      ASSERT_EQ(KeysInOrder(), expected);
    }
  }
  CheckShape();
  ASSERT_EQ(allocator.live, static_cast<int>(model.size()));
}

TEST_F(AvlTableTest, SequentialKeysStayBalanced) {
  for (int i = 0; i < 1024; ++i) ASSERT_NE(Insert(i, i), nullptr);
  CheckShape();
  int height = CheckSubtree(table.BalancedRoot.RightChild, &table.BalancedRoot, nullptr, nullptr);
  EXPECT_LE(height, 14);  // an AVL tree of 1024 nodes is at most 1.44 log2(n) high
  EXPECT_GE(table.DepthOfTree, static_cast<std::uint32_t>(height));
  EXPECT_LE(table.DepthOfTree, static_cast<std::uint32_t>(height) + 1);
  for (int i = 0; i < 1024; i += 2) {
    Entry probe{i, 0};
    ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table, &probe));
  }
  CheckShape();
}

TEST_F(AvlTableTest, FullLookupGivesPlaceAndFullInsertUsesIt) {
  void* node = nullptr;
  TABLE_SEARCH_RESULT result{};
  Entry probe{20, 0};
  EXPECT_EQ(RtlLookupElementGenericTableFullAvl(&table, &probe, &node, &result), nullptr);
  EXPECT_EQ(result, TableEmptyTree);
  bool isNew = false;
  EXPECT_NE(RtlInsertElementGenericTableFullAvl(&table, &probe, sizeof(probe), &isNew, node, result), nullptr);
  EXPECT_TRUE(isNew);

  struct Case {
    int key;
    TABLE_SEARCH_RESULT result;
  };
  for (const Case& c : {Case{10, TableInsertAsLeft}, Case{30, TableInsertAsRight}, Case{20, TableFoundNode}}) {
    Entry e{c.key, c.key};
    void* found = RtlLookupElementGenericTableFullAvl(&table, &e, &node, &result);
    EXPECT_EQ(result, c.result) << c.key;
    EXPECT_EQ(found != nullptr, c.result == TableFoundNode);
    void* inserted = RtlInsertElementGenericTableFullAvl(&table, &e, sizeof(e), &isNew, node, result);
    EXPECT_EQ(isNew, c.result != TableFoundNode);
    if (found) {
      EXPECT_EQ(inserted, found);
    }
  }
  EXPECT_EQ(KeysInOrder(), (std::vector<int>{10, 20, 30}));

  // Deleting by node, as found by a full lookup.
  Entry e{20, 0};
  ASSERT_NE(RtlLookupElementGenericTableFullAvl(&table, &e, &node, &result), nullptr);
  RtlDeleteElementGenericTableAvlEx(&table, node);
  EXPECT_EQ(KeysInOrder(), (std::vector<int>{10, 30}));
  CheckShape();
}

TEST_F(AvlTableTest, FailedAllocationInsertsNothing) {
  Insert(1, 1);
  allocator.fail = true;
  bool isNew = true;
  EXPECT_EQ(Insert(2, 2, &isNew), nullptr);
  EXPECT_FALSE(isNew);
  EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table), 1u);
  // An existing element needs no allocation.
  EXPECT_NE(Insert(1, 5, &isNew), nullptr);
  EXPECT_FALSE(isNew);
  allocator.fail = false;
}

TEST_F(AvlTableTest, EnumerationWithTableCursor) {
  EXPECT_TRUE(RtlIsGenericTableEmptyAvl(&table));
  EXPECT_EQ(RtlEnumerateGenericTableAvl(&table, true), nullptr);
  for (int key : {5, 1, 9, 3, 7}) Insert(key, 0);
  EXPECT_FALSE(RtlIsGenericTableEmptyAvl(&table));

  std::vector<int> seen;
  for (void* e = RtlEnumerateGenericTableAvl(&table, true); e; e = RtlEnumerateGenericTableAvl(&table, false))
    seen.push_back(static_cast<Entry*>(e)->key);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 5, 7, 9}));
  // Restart gives the smallest again.
  EXPECT_EQ(static_cast<Entry*>(RtlEnumerateGenericTableAvl(&table, true))->key, 1);

  // Deleting the element under the cursor: the enumeration goes on with the next one.
  EXPECT_EQ(static_cast<Entry*>(RtlEnumerateGenericTableAvl(&table, false))->key, 3);
  Entry three{3, 0};
  ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table, &three));
  EXPECT_EQ(static_cast<Entry*>(RtlEnumerateGenericTableAvl(&table, false))->key, 5);
  // The smallest under the cursor: the next call starts from the new smallest.
  EXPECT_EQ(static_cast<Entry*>(RtlEnumerateGenericTableAvl(&table, true))->key, 1);
  Entry one{1, 0};
  ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table, &one));
  EXPECT_EQ(static_cast<Entry*>(RtlEnumerateGenericTableAvl(&table, false))->key, 5);
}

TEST_F(AvlTableTest, DeleteOfMissingElementFails) {
  Entry probe{4, 0};
  EXPECT_FALSE(RtlDeleteElementGenericTableAvl(&table, &probe));
  Insert(1, 1);
  EXPECT_FALSE(RtlDeleteElementGenericTableAvl(&table, &probe));
  EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table), 1u);
}

}  // namespace

#include "NtCompat/ListEntry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
  int value;
  LIST_ENTRY link;
};

std::vector<int> Values(LIST_ENTRY* head) {
  std::vector<int> out;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) out.push_back(CONTAINING_RECORD(e, Item, link)->value);
  return out;
}

class ListEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeListHead(&head);
    for (int i = 0; i < 4; ++i) items[i].value = i;
  }
  LIST_ENTRY head;
  Item items[4];
};

TEST_F(ListEntryTest, InsertAndRemoveKeepOrder) {
  InsertTailList(&head, &items[1].link);
  InsertTailList(&head, &items[2].link);
  InsertHeadList(&head, &items[0].link);
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2}));

  EXPECT_FALSE(RemoveEntryList(&items[1].link));
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 2}));
  EXPECT_EQ(RemoveTailList(&head), &items[2].link);
  EXPECT_EQ(RemoveHeadList(&head), &items[0].link);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST_F(ListEntryTest, RemovingLastEntryReportsEmpty) {
  InsertTailList(&head, &items[0].link);
  EXPECT_TRUE(RemoveEntryList(&items[0].link));
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST_F(ListEntryTest, AppendMovesWholeList) {
  LIST_ENTRY other;
  InitializeListHead(&other);
  InsertTailList(&head, &items[0].link);
  InsertTailList(&other, &items[1].link);
  InsertTailList(&other, &items[2].link);
  AppendTailList(&head, &other);
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(IsListEmpty(&other));
  AppendTailList(&head, &other);  // appending an empty list changes nothing
  EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2}));
}

using ListEntryDeathTest = ListEntryTest;

TEST_F(ListEntryDeathTest, BrokenBackLinkIsFatal) {
  InsertTailList(&head, &items[0].link);
  InsertTailList(&head, &items[1].link);
  items[1].link.Blink = &items[2].link;  // neighbour no longer points back
  EXPECT_DEATH(RemoveEntryList(&items[0].link), "FatalListEntryError");
  EXPECT_DEATH(RemoveTailList(&head), "FatalListEntryError");
}

TEST_F(ListEntryDeathTest, BrokenHeadIsFatalOnInsert) {
  InsertTailList(&head, &items[0].link);
  items[0].link.Flink = &items[3].link;
  EXPECT_DEATH(InsertTailList(&head, &items[1].link), "FatalListEntryError");
}

}  // namespace

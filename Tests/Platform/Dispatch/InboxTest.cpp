#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Platform/Dispatch/Inbox.h"

namespace {

using Platform::Dispatch::Inbox;

std::vector<int> Numbers(int from, int to) {
  std::vector<int> numbers(static_cast<std::size_t>(to - from));
  std::iota(numbers.begin(), numbers.end(), from);
  return numbers;
}

TEST(Inbox, ItemsTakenAFewAtATimeComeInOrderAndTheLastTakeEndsTheSchedule) {
  Inbox<int> inbox;
  EXPECT_TRUE(inbox.Put(0));
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(inbox.Put(i));
  std::vector<int> some, all;
  int extra = 100;
  while (!inbox.TakeSome(8, some)) {
    EXPECT_EQ(some.size(), 8u);
    all.insert(all.end(), some.begin(), some.end());
    EXPECT_FALSE(inbox.Put(extra++)) << "still scheduled while items are left";
  }
  all.insert(all.end(), some.begin(), some.end());
  // Items put while the backlog is taken come after it, in order.
  std::vector<int> expected = Numbers(0, 20);
  expected.insert(expected.end(), {100, 101});
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(inbox.Put(1)) << "a Put after the last take schedules anew";
}

TEST(Inbox, TakeAfterAPartialTakeReturnsOnlyTheRest) {
  Inbox<int> inbox;
  for (int i = 0; i < 10; ++i) (void)inbox.Put(i);
  std::vector<int> some;
  EXPECT_FALSE(inbox.TakeSome(4, some));
  EXPECT_EQ(some, Numbers(0, 4));
  EXPECT_EQ(inbox.Take(), Numbers(4, 10));
  EXPECT_TRUE(inbox.Take().empty());
  EXPECT_TRUE(inbox.Put(10));
  EXPECT_TRUE(inbox.TakeSome(4, some));
  EXPECT_EQ(some, std::vector<int>{10});
}

}  // namespace

// The generated event list: its size, its ordering, its look-ups and the high-priority ids.

#include "Source/Communications/EventList/EventList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

namespace {

TEST(EventListTest, NamesAreUniqueInAscendingIdOrderWithANameOrderBeside) {
  const auto names = EventList::EventIdNames();
  ASSERT_EQ(names.size(), 806u);
  std::set<std::string_view> seen;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) EXPECT_LT(names[i - 1].id, names[i].id) << i;
    EXPECT_TRUE(seen.insert(names[i].name).second) << names[i].name;
    longest = std::max(longest, names[i].name.size());
  }
  EXPECT_EQ(EventList::NameWidth(), longest);
  EXPECT_EQ(EventList::NameWidth(), 50u);

  const auto order = EventList::NameOrder();
  ASSERT_EQ(order.size(), names.size());
  std::set<std::uint16_t> positions(order.begin(), order.end());
  EXPECT_EQ(positions.size(), names.size()) << "every name once";
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(names[order[i - 1]].name, names[order[i]].name) << i;
  }
}

TEST(EventListTest, LookUps) {
  struct Case {
    std::uint32_t id;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {0x10000001, "CreateProcessMac"},
      {0x1E0000E3, "FileInfoMacErr"},
      {0x1E80045A, "LocalFileInfoMacErrV1"},
      {0x168000AC, "AgentOnlineMacV13"},
      {0x17800272, "EndOfProcessMacV15"},
      {0x10000003, std::nullopt},
      {0, std::nullopt},
      {0xFFFFFFFF, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventList::NameOf(c.id), c.name) << std::hex << c.id;
    const auto index = EventList::IndexOf(c.id);
    EXPECT_EQ(index.has_value(), c.name.has_value()) << std::hex << c.id;
    if (index) EXPECT_EQ(EventList::EventIdNames()[*index].id, c.id);
  }
}

TEST(EventListTest, HighPriorityIdsInListOrder) {
  const std::uint32_t expected[] = {0x10800201, 0x10800203, 0x108002C3, 0x108002CF, 0x108003D1, 0x108003D2,
                                    0x11000203, 0x110002C3, 0x110002CF, 0x118002C3, 0x118002CF};
  const auto ids = EventList::HighPriorityEventIds();
  ASSERT_EQ(ids.size(), std::size(expected));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], expected[i]);
    EXPECT_TRUE(EventList::NameOf(ids[i]).has_value()) << "every high-priority id is named";
  }
  EXPECT_TRUE(EventList::IsHighPriority(0x10800201));
  EXPECT_TRUE(EventList::IsHighPriority(0x11000203));
  EXPECT_FALSE(EventList::IsHighPriority(0x10000001));
  EXPECT_FALSE(EventList::IsHighPriority(0x10800202));
}

}  // namespace

// Per-minute activity: marks, period sums, per-key counts, the listed-event table and the purge.

#include "Source/Communications/Statistics/ActivityLogger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Source/Communications/EventList/EventList.h"

namespace {

using Communications::ActivityKey;
using Communications::ActivityLabel;
using Communications::ActivityLogger;
using Communications::PeriodCounts;
using Communications::TimePeriod;

constexpr std::uint64_t kStart = 12'000'000;
constexpr std::uint32_t kCreateProcess = 0x10000001;  // listed
constexpr std::uint32_t kUnlisted = 0x10000003;

TEST(ActivityLoggerTest, AMarkCountsInEveryPeriodThatReachesItsMinute) {
  struct Case {
    std::uint64_t age;  // minutes between the mark and the sum
    PeriodCounts sums;
  };
  const Case cases[] = {
      {0, {2, 2, 2, 2, 2, 2, 2}},    {1, {0, 2, 2, 2, 2, 2, 2}},    {3, {0, 2, 2, 2, 2, 2, 2}},
      {4, {0, 2, 2, 2, 2, 2, 2}},    {5, {0, 0, 2, 2, 2, 2, 2}},    {59, {0, 0, 2, 2, 2, 2, 2}},
      {60, {0, 0, 0, 2, 2, 2, 2}},   {479, {0, 0, 0, 0, 2, 2, 2}},  {719, {0, 0, 0, 0, 0, 2, 2}},
      {1439, {0, 0, 0, 0, 0, 0, 2}}, {1440, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ActivityLogger logger(kStart);
    logger.mark(ActivityKey(kCreateProcess), 2, kStart);
    EXPECT_EQ(logger.sum(kStart + c.age), c.sums) << c.age;
    for (std::size_t i = 0; i < Communications::kTimePeriodCount; ++i) {
      const TimePeriod period = Communications::kAllTimePeriods[i];
      EXPECT_EQ(logger.sum(period, kStart + c.age), c.sums[i]) << c.age;
      EXPECT_EQ(logger.count(ActivityKey(kCreateProcess), period, kStart + c.age), c.sums[i]) << c.age;
    }
  }
}

TEST(ActivityLoggerTest, KeysAreCountedApartAndLabelsNeverMeetEventTypes) {
  ActivityLogger logger(kStart);
  // The label `sent` has the value 4; an event type 4 is another key.
  logger.mark(ActivityKey(ActivityLabel::sent), 1, kStart);
  logger.mark(ActivityKey(std::uint32_t{4}), 10, kStart);
  logger.mark(ActivityKey(kCreateProcess), 100, kStart);
  logger.mark(ActivityKey(kCreateProcess), 100, kStart + 2);
  logger.mark(ActivityKey(kUnlisted), 1000, kStart + 2);
  const std::uint64_t now = kStart + 2;
  EXPECT_EQ(logger.count(ActivityKey(ActivityLabel::sent), TimePeriod::t5m, now), 1u);
  // Type 4 is not in the event list: it counts in the sums (below) but has no count of its own.
  EXPECT_EQ(logger.count(ActivityKey(std::uint32_t{4}), TimePeriod::t5m, now), 0u);
  EXPECT_EQ(logger.count(ActivityKey(kCreateProcess), TimePeriod::t5m, now), 200u);
  EXPECT_EQ(logger.count(ActivityKey(kCreateProcess), TimePeriod::t1m, now), 100u);
  EXPECT_EQ(logger.sum(TimePeriod::t5m, now), 1211u);
  EXPECT_EQ(logger.endingMinute(), now);

  // Only listed types reach the per-event table, at their list positions.
  std::vector<PeriodCounts> table;
  logger.countListedEvents(now, table);
  ASSERT_EQ(table.size(), EventList::EventIdNames().size());
  std::uint64_t listedTotal = 0;
  for (const PeriodCounts& row : table) listedTotal += row.back();
  EXPECT_EQ(listedTotal, 200u);
  EXPECT_EQ(table[*EventList::IndexOf(kCreateProcess)], (PeriodCounts{100, 200, 200, 200, 200, 200, 200}));
}

// A minute of many distinct event types, as a peer may send them: every count lands in the sums, the
// listed types and the labels in their own counts, and a count of its own is kept only for a key that
// a per-event row can show, however many unlisted types the minute brings.
TEST(ActivityLoggerTest, AMinuteOfManyDistinctTypesCountsThemAllAndKeepsOnlyShowableKeys) {
  constexpr std::uint32_t kFirstUnlisted = 0x7F000000;
  constexpr std::uint32_t kDistinct = 100'000;
  ASSERT_FALSE(EventList::IndexOf(kFirstUnlisted).has_value());
  ASSERT_FALSE(EventList::IndexOf(kFirstUnlisted + kDistinct - 1).has_value());
  const auto names = EventList::EventIdNames();
  ActivityLogger logger(kStart);
  // Unlisted and listed types interleaved, from both ends of the key range, each marked twice.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < kDistinct; ++i) {
      const std::uint32_t unlisted = i % 2 == 0 ? kFirstUnlisted + i : kFirstUnlisted + kDistinct - i;
      logger.mark(ActivityKey(unlisted), 1, kStart);
      if (i < names.size()) logger.mark(ActivityKey(names[names.size() - 1 - i].id), 3, kStart);
    }
  }
  for (ActivityLabel label : {ActivityLabel::ignored, ActivityLabel::resent, ActivityLabel::sent}) {
    logger.mark(ActivityKey(label), 5, kStart);
  }

  const std::uint64_t total = 2 * kDistinct + 2 * 3 * names.size() + 3 * 5;
  EXPECT_EQ(logger.sum(TimePeriod::t1m, kStart), total);
  EXPECT_EQ(logger.sum(kStart).back(), total);
  std::vector<PeriodCounts> table;
  logger.countListedEvents(kStart, table);
  ASSERT_EQ(table.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(table[i], (PeriodCounts{6, 6, 6, 6, 6, 6, 6})) << i;
  EXPECT_EQ(logger.count(ActivityKey(names.front().id), TimePeriod::t1m, kStart), 6u);
  EXPECT_EQ(logger.count(ActivityKey(ActivityLabel::resent), TimePeriod::t1d, kStart), 5u);
  EXPECT_EQ(logger.count(ActivityKey(ActivityLabel::received), TimePeriod::t1d, kStart), 0u);
  EXPECT_EQ(logger.storedKeys(), names.size() + 3);
}

TEST(ActivityLoggerTest, AMinuteADayLaterReplacesItsSlot) {
  ActivityLogger logger(kStart);
  logger.mark(ActivityKey(kCreateProcess), 5, kStart);
  logger.mark(ActivityKey(kCreateProcess), 7, kStart + ActivityLogger::kDayMinutes);
  EXPECT_EQ(logger.sum(TimePeriod::t1d, kStart + ActivityLogger::kDayMinutes), 7u);
  EXPECT_EQ(logger.count(ActivityKey(kCreateProcess), TimePeriod::t1m, kStart + ActivityLogger::kDayMinutes), 7u);
  EXPECT_EQ(logger.storedMinutes(), 1u);
}

TEST(ActivityLoggerTest, PurgeWaitsForADayOfMarksThenDropsWhatIsOlderThanADay) {
  ActivityLogger logger(kStart);
  logger.mark(ActivityKey(ActivityLabel::ignored), 1, kStart);
  logger.mark(ActivityKey(ActivityLabel::ignored), 1, kStart + 100);
  logger.mark(ActivityKey(ActivityLabel::ignored), 1, kStart + 1439);
  // Marked only within its first day: nothing is trimmed, whatever the time of the pass.
  logger.purge(kStart + 5000);
  EXPECT_EQ(logger.storedMinutes(), 3u);
  EXPECT_EQ(logger.beginningMinute(), kStart);

  // A mark a day after the oldest kept minute: the next pass drops every minute before now - 1440.
  const std::uint64_t now = kStart + 1541;
  logger.mark(ActivityKey(ActivityLabel::ignored), 1, now);
  EXPECT_EQ(logger.sum(TimePeriod::t1m, kStart + 100), 1u);
  logger.purge(now);
  EXPECT_EQ(logger.beginningMinute(), now - ActivityLogger::kDayMinutes);
  EXPECT_EQ(logger.storedMinutes(), 2u) << "minutes kStart and kStart + 100 are older than now - 1440";
  EXPECT_EQ(logger.sum(TimePeriod::t1m, kStart), 0u) << "a dropped minute counts 0";
  EXPECT_EQ(logger.sum(TimePeriod::t1m, kStart + 100), 0u);
  EXPECT_EQ(logger.sum(TimePeriod::t1d, now), 2u);
}

TEST(ActivityLoggerTest, AFreshLoggerCountsNothingAndKeepsNoMinutes) {
  ActivityLogger logger(kStart);
  EXPECT_EQ(logger.sum(kStart), PeriodCounts{});
  EXPECT_EQ(logger.storedMinutes(), 0u);
  EXPECT_EQ(logger.beginningMinute(), kStart);
  EXPECT_EQ(logger.endingMinute(), kStart);
  // Minutes near 0 do not reach before the first minute.
  ActivityLogger early(0);
  early.mark(ActivityKey(kCreateProcess), 3, 0);
  EXPECT_EQ(early.sum(TimePeriod::t1d, 2), 3u);
}

}  // namespace

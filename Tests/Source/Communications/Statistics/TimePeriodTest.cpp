// The seven periods: their order, raw values and spans, and building one from its raw value.

#include "Source/Communications/Statistics/TimePeriod.h"

#include <gtest/gtest.h>

#include <string>

#include "Source/Communications/Statistics/MinuteNumber.h"

namespace {

using Communications::TimePeriod;

TEST(TimePeriodTest, RawValuesAndSpansInCaseOrder) {
  const struct {
    TimePeriod period;
    const char* raw;
    std::uint32_t minutes;
  } cases[] = {
      {TimePeriod::t1m, "1m", 1},    {TimePeriod::t5m, "5m", 5},   {TimePeriod::t1h, "1h", 60},
      {TimePeriod::t4h, "4h", 240},  {TimePeriod::t8h, "8h", 480}, {TimePeriod::t12h, "12h", 720},
      {TimePeriod::t1d, "1d", 1440},
  };
  ASSERT_EQ(std::size(cases), Communications::kAllTimePeriods.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Communications::kAllTimePeriods[i], cases[i].period);
    EXPECT_EQ(Communications::RawValue(cases[i].period), cases[i].raw);
    EXPECT_EQ(Communications::Minutes(cases[i].period), cases[i].minutes);
    EXPECT_EQ(Communications::TimePeriodFromRawValue(cases[i].raw), cases[i].period);
  }
  for (const char* other : {"", "1M", "2m", "1d ", "24h"}) {
    EXPECT_EQ(Communications::TimePeriodFromRawValue(other), std::nullopt) << other;
  }
}

TEST(TimePeriodTest, MinuteNumbersCountWholeMinutesSince2001) {
  EXPECT_EQ(Communications::MinuteNumber(timespec{978'307'200, 0}), 0u);
  EXPECT_EQ(Communications::MinuteNumber(timespec{978'307'259, 999'999'999}), 0u);
  EXPECT_EQ(Communications::MinuteNumber(timespec{978'307'260, 0}), 1u);
  EXPECT_EQ(Communications::MinuteNumber(timespec{1'700'000'000, 0}), 12'028'213u);
  EXPECT_EQ(Communications::MinuteNumber(timespec{0, 0}), 0u) << "before 2001: minute 0";
}

}  // namespace

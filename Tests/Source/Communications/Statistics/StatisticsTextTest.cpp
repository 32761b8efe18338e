// Cells, number columns and dates of the statistics text.

#include "Source/Communications/Statistics/StatisticsText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Tests/Source/Communications/Statistics/ScopedTimeZone.h"

namespace {

using namespace Communications::StatisticsText;

TEST(StatisticsTextTest, PadCutsOrFills) {
  EXPECT_EQ(Pad("abc", 5), "abc  ");
  EXPECT_EQ(Pad("abcdef", 4), "abcd");
  EXPECT_EQ(Pad("", 2), "  ");
  EXPECT_EQ(Pad("ab", 0), "");
}

TEST(StatisticsTextTest, ColumnsKeepTheirPositionsAndAWideValueShowsWhole) {
  struct Case {
    std::vector<std::string> values;
    std::size_t lastWidth;
    std::string line;
  };
  const Case cases[] = {
      {{"1", "22", "333"}, 9, "ab  1        22       333      "},
      {{"1", "22", "333"}, 5, "ab  1        22       333  "},
      // Ten digits do not fit nine: shown whole, one space, and only the next value moves.
      {{"1234567890", "7", "8"}, 9, "ab  1234567890 7      8        "},
      {{"1", "123456789012345678", "8"}, 5, "ab  1        123456789012345678 8    "},
  };
  for (const Case& c : cases) {
    std::string line = "ab";
    AppendColumns(line, 4, c.values, c.lastWidth);
    EXPECT_EQ(line, c.line);
  }
}

TEST(StatisticsTextTest, MediumDateInTheCurrentTimeZone) {
  using std::chrono::system_clock;
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {"UTC0", 1'700'000'000, "Nov 14, 2023 at 10:13:20 PM"},
      {"UTC0", 978'307'200, "Jan 1, 2001 at 12:00:00 AM"},
      {"UTC0", 978'350'405, "Jan 1, 2001 at 12:00:05 PM"},
      {"EST5EDT,M3.2.0,M11.1.0", 1'700'000'000, "Nov 14, 2023 at 5:13:20 PM"},
  };
  for (const Case& c : cases) {
    StatisticsTesting::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(MediumDate(system_clock::time_point(std::chrono::seconds(c.seconds))), c.text) << c.zone;
  }
}

}  // namespace

#include "Platform/Clock/Clock.h"
#include "Source/utils/Win32Filetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Win32Filetime, ConversionsFromSecondsSince1970) {
  struct Case {
    double seconds;
    std::optional<std::uint64_t> ticks;
  };
  const Case cases[] = {
      {0.0, 116444736000000000ULL},
      {-11644473600.0, 0},
      {1.5, 116444736015000000ULL},
      {-11644473600.5, std::nullopt},  // before 1601
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {1.9e12, std::nullopt},  // beyond 2^64 ticks
  };
  for (const Case& c : cases) {
    auto value = Win32Filetime::initWithTimeIntervalSince1970(c.seconds);
    ASSERT_EQ(value.has_value(), c.ticks.has_value()) << c.seconds;
    if (value) EXPECT_EQ(value->ticks, *c.ticks) << c.seconds;
  }
  EXPECT_EQ(Win32Filetime::initWithTicks(0).timeIntervalSince1970(), -11644473600.0);
  EXPECT_EQ(Win32Filetime::initWithTicks(116444736000000000ULL).timeIntervalSince1970(), 0.0);
  EXPECT_EQ(Win32Filetime::initWithDate(std::chrono::system_clock::time_point{})->ticks, 116444736000000000ULL);
  EXPECT_EQ(Win32Filetime::initWithTicks(116444736000000000ULL).date(), std::chrono::system_clock::time_point{});
}

TEST(Win32Filetime, ComparesUnsignedAndBoxesAsSigned) {
  const auto small = Win32Filetime::initWithTicks(1);
  const auto huge = Win32Filetime::initWithTicks(0x8000000000000000ULL);
  EXPECT_LT(small, huge);
  EXPECT_EQ(small, Win32Filetime::initWithTicks(1));
  EXPECT_LT(huge.largeInt(), 0);
  EXPECT_EQ(small.largeInt(), 1);
}

TEST(Win32Filetime, NowIsTheProcessClocksWallTime) {
  Platform::ManualClock clock(Platform::TicksFromSeconds(1), timespec{1, 500000000});
  Platform::ScopedCurrentClock scoped(clock);
  EXPECT_EQ(Win32Filetime::now().ticks, 116444736015000000ULL);
}

}  // namespace

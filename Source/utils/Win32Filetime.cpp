#include "Source/utils/Win32Filetime.h"

#include "Platform/Clock/Clock.h"

#include <cmath>

std::optional<Win32Filetime> Win32Filetime::initWithTimeIntervalSince1970(double seconds) {
  const double ticks = (seconds + kSecondsFrom1601To1970) * kTicksPerSecond;
  if (!std::isfinite(ticks) || ticks < 0.0 || ticks >= 18446744073709551616.0) return std::nullopt;
  return Win32Filetime{static_cast<std::uint64_t>(ticks)};
}

std::optional<Win32Filetime> Win32Filetime::initWithDate(Date date) {
  return initWithTimeIntervalSince1970(std::chrono::duration<double>(date.time_since_epoch()).count());
}

Win32Filetime Win32Filetime::now() {
  const timespec wall = Platform::CurrentClock().WallTime();
  const double seconds = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
  return initWithTimeIntervalSince1970(seconds).value_or(Win32Filetime{});
}

Win32Filetime::Date Win32Filetime::date() const {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(timeIntervalSince1970())));
}

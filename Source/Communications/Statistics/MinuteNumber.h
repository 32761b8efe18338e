#pragma once
// Minute numbers of the statistics' history: whole minutes since 2001-01-01 00:00:00 UTC.

#include <cstdint>
#include <ctime>

namespace Communications {

// Seconds from 1970-01-01 to 2001-01-01, both UTC.
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

// The minute of a wall-clock time; times before the reference date count as minute 0.
constexpr std::uint64_t MinuteNumber(const timespec& wall) {
  const std::int64_t seconds = static_cast<std::int64_t>(wall.tv_sec) - kReferenceDateUnixSeconds;
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds) / 60;
}

// The minute of the current clock's wall time.
std::uint64_t CurrentMinuteNumber();

}  // namespace Communications

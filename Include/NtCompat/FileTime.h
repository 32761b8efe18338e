#pragma once
// FILETIME: 100-nanosecond ticks since 1601-01-01 UTC, the time stamp of every event.

#include <cstdint>

// Ticks between 1601-01-01 and the POSIX epoch.
constexpr std::uint64_t QV_FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// (seconds x 10^9 + nanoseconds) / 100 + epoch, computed without the 10^9 product so that it cannot
// overflow for any time the clock can give.
constexpr std::uint64_t QvFileTimeFromPosix(std::uint64_t seconds, std::uint32_t nanoseconds) {
  return seconds * 10'000'000ULL + nanoseconds / 100 + QV_FILETIME_UNIX_EPOCH;
}

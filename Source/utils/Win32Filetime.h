#pragma once
// A FILETIME value of the object layer: 100-ns ticks since 1601-01-01 00:00 UTC, converted from and
// to seconds since 1970 in double precision.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

struct Win32Filetime {
  using Date = std::chrono::system_clock::time_point;

  std::uint64_t ticks = 0;

  static constexpr double kSecondsFrom1601To1970 = 11644473600.0;
  static constexpr double kTicksPerSecond = 10000000.0;

  static Win32Filetime initWithTicks(std::uint64_t ticks) { return Win32Filetime{ticks}; }
  // (seconds since 1970 + 11644473600) x 10^7, truncated. None for a time that has no FILETIME:
  // not finite, before 1601, or at or beyond 2^64 ticks.
  static std::optional<Win32Filetime> initWithTimeIntervalSince1970(double seconds);
  static std::optional<Win32Filetime> initWithDate(Date date);
  // The wall-clock time of the process clock.
  static Win32Filetime now();

  double timeIntervalSince1970() const {
    return static_cast<double>(ticks) / kTicksPerSecond + -kSecondsFrom1601To1970;
  }
  Date date() const;
  // The value as the signed 64-bit number that events carry; from 2^63 up it reads as negative.
  std::int64_t largeInt() const { return static_cast<std::int64_t>(ticks); }

  auto operator<=>(const Win32Filetime&) const = default;
};

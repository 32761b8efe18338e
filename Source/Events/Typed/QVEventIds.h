#pragma once
// The 32-bit event type of a typed event as a hashable value: 0x10000000 + (version << 23) + base id, an
// error variant adding 28 to its version. The low 16 bits name the family in every version.

#include <cstddef>
#include <cstdint>
#include <functional>

struct QVEventIds {
  std::uint32_t rawValue = 0;

  static constexpr std::uint32_t kIdBase = 0x10000000;
  static constexpr unsigned kVersionShift = 23;
  static constexpr std::uint32_t kErrorVersionOffset = 28;

  static constexpr QVEventIds Make(std::uint16_t baseId, std::uint32_t version, bool error = false) {
    return QVEventIds{kIdBase + ((version + (error ? kErrorVersionOffset : 0)) << kVersionShift) + (baseId & 0xFFFu)};
  }
  constexpr std::uint16_t baseId() const { return static_cast<std::uint16_t>(rawValue & 0xFFFFu); }
  // The version bits as stored (an error variant's version plus 28).
  constexpr std::uint32_t storedVersion() const { return (rawValue >> kVersionShift) & 0x1Fu; }

  friend constexpr bool operator==(QVEventIds, QVEventIds) = default;
};

template <>
struct std::hash<QVEventIds> {
  std::size_t operator()(QVEventIds id) const noexcept { return std::hash<std::uint32_t>{}(id.rawValue); }
};

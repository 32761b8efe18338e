#pragma once
// SMBIOS fixtures: structures built from their formatted bytes and strings, tables and entry points.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace HardwareInfoTest {

using Bytes = std::vector<std::uint8_t>;

// A structure of `type` whose formatted area is the 4-byte header and `formatted` (so its length byte
// is 4 + formatted.size(), unless `length` overrides it), followed by `strings` and the closing NULs.
inline Bytes Structure(std::uint8_t type, const Bytes& formatted, const std::vector<std::string>& strings,
                       int length = -1) {
  Bytes out = {type, static_cast<std::uint8_t>(length >= 0 ? length : 4 + static_cast<int>(formatted.size())), 0x00,
               0x01};
  out.insert(out.end(), formatted.begin(), formatted.end());
  for (const std::string& text : strings) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

// Formatted bytes (after the header) of `size` bytes with `values` at their structure offsets.
inline Bytes Formatted(std::size_t structureLength,
                       std::initializer_list<std::pair<std::size_t, std::uint8_t>> values) {
  Bytes out(structureLength - 4, 0);
  for (const auto& [offset, value] : values) out[offset - 4] = value;
  return out;
}

inline Bytes EndOfTable() { return Structure(127, {}, {}); }

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A 2.x entry point naming a table of `length` bytes.
inline Bytes EntryPoint2(std::uint16_t length, const char* anchor = "_SM_") {
  Bytes eps(31, 0);
  std::memcpy(eps.data(), anchor, 4);
  eps[5] = 31;
  std::memcpy(eps.data() + 0x16, &length, 2);
  return eps;
}

// A 3.x entry point (version 3.2) for a table of at most `maximum` bytes.
inline Bytes EntryPoint3(std::uint32_t maximum) {
  Bytes eps(24, 0);
  std::memcpy(eps.data(), "_SM3_", 5);
  eps[6] = 24;
  eps[7] = 3;
  eps[8] = 2;
  std::memcpy(eps.data() + 0x0C, &maximum, 4);
  return eps;
}

// Types 0-3 of an ordinary machine, then the end of the table.
inline Bytes OrdinaryTable() {
  const Bytes uuid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes system = Formatted(27, {{4, 1}, {5, 2}, {7, 3}, {25, 4}});
  std::memcpy(system.data() + 4, uuid.data(), uuid.size());
  return Join({
      Structure(0, Formatted(24, {{4, 1}, {5, 2}, {8, 3}}), {"Firmware Co", "1.2.3", "05/06/2024"}),
      Structure(1, system, {"Maker Inc", "Model 9", "SN-0042", "SKU-7"}),
      Structure(2, Formatted(8, {{4, 1}, {5, 2}}), {"Board Maker", "Board X1"}),
      Structure(3, Formatted(9, {{4, 1}, {5, 0x0A}}), {"Case Maker"}),
      EndOfTable(),
  });
}

}  // namespace HardwareInfoTest

#pragma once
// GUID in Windows byte order: the first three fields are little-endian integers. A platform UUID is
// the same 16 bytes with those fields in big-endian order.

#include <array>
#include <cstdint>
#include <cstring>

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
};
static_assert(sizeof(GUID) == 16);

using UuidBytes = std::array<std::uint8_t, 16>;

constexpr GUID GuidFromUuidBytes(const UuidBytes& u) {
  GUID g{};
  g.Data1 = (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
  g.Data2 = static_cast<std::uint16_t>((u[4] << 8) | u[5]);
  g.Data3 = static_cast<std::uint16_t>((u[6] << 8) | u[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = u[8 + i];
  return g;
}

constexpr UuidBytes GuidToUuidBytes(const GUID& g) {
  UuidBytes u{};
  u[0] = static_cast<std::uint8_t>(g.Data1 >> 24);
  u[1] = static_cast<std::uint8_t>(g.Data1 >> 16);
  u[2] = static_cast<std::uint8_t>(g.Data1 >> 8);
  u[3] = static_cast<std::uint8_t>(g.Data1);
  u[4] = static_cast<std::uint8_t>(g.Data2 >> 8);
  u[5] = static_cast<std::uint8_t>(g.Data2);
  u[6] = static_cast<std::uint8_t>(g.Data3 >> 8);
  u[7] = static_cast<std::uint8_t>(g.Data3);
  for (int i = 0; i < 8; ++i) u[8 + i] = g.Data4[i];
  return u;
}

#pragma once
// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), pre- and post-inverted so that a previous
// result passed as `initial` continues the checksum; `initial` 0 starts a new one. Also used as a hash
// function (chained over several values).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

std::uint32_t RtlComputeCrc32(std::uint32_t initial, const void* data, std::size_t length);
std::uint32_t Crc32(std::uint32_t initial, const void* data, std::size_t length);

namespace Crc32Tables {

// kSlices[k][b] is the CRC register after byte b followed by k zero bytes; kSlices[0] is the classic
// byte-at-a-time table. Slicing by eight folds eight bytes in with eight independent look-ups.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeSlices() {
  std::array<std::array<std::uint32_t, 256>, 8> slices{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    slices[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) slices[k][i] = (slices[k - 1][i] >> 8) ^ slices[0][slices[k - 1][i] & 0xFF];
  }
  return slices;
}

inline constexpr std::array<std::array<std::uint32_t, 256>, 8> kSlices = MakeSlices();

// The register (not inverted) after four bytes of `word` (little-endian).
inline std::uint32_t Fold4(std::uint32_t crc, std::uint32_t word) {
  crc ^= word;
  return kSlices[3][crc & 0xFF] ^ kSlices[2][(crc >> 8) & 0xFF] ^ kSlices[1][(crc >> 16) & 0xFF] ^
         kSlices[0][crc >> 24];
}

// The register (not inverted) after eight bytes: `low` the first four, `high` the next four.
inline std::uint32_t Fold8(std::uint32_t crc, std::uint32_t low, std::uint32_t high) {
  low ^= crc;
  return kSlices[7][low & 0xFF] ^ kSlices[6][(low >> 8) & 0xFF] ^ kSlices[5][(low >> 16) & 0xFF] ^
         kSlices[4][low >> 24] ^ kSlices[3][high & 0xFF] ^ kSlices[2][(high >> 8) & 0xFF] ^
         kSlices[1][(high >> 16) & 0xFF] ^ kSlices[0][high >> 24];
}

}  // namespace Crc32Tables

// Crc32 of at most 8 bytes, inline: hash keys chain one such value per key field.
inline std::uint32_t Crc32Small(std::uint32_t initial, const void* data, std::size_t length) {
  static_assert(std::endian::native == std::endian::little);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc = ~initial;
  std::uint32_t low, high;
  switch (length) {
    case 8:
      std::memcpy(&low, bytes, 4);
      std::memcpy(&high, bytes + 4, 4);
      return ~Crc32Tables::Fold8(crc, low, high);
    case 4:
      std::memcpy(&low, bytes, 4);
      return ~Crc32Tables::Fold4(crc, low);
    default:
      for (std::size_t i = 0; i < length; ++i) crc = Crc32Tables::kSlices[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
      return ~crc;
  }
}

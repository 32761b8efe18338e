#include "Source/Core/Identifiers/Crc32.h"

#include <zlib.h>

#include <array>

namespace {

// Hash keys are a few bytes long; for them a byte-wise table walk is several times cheaper than the
// library call, whose set-up pays off only on longer data. Both give the same checksum.
constexpr std::size_t kShortInput = 16;

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

// Slicing by four: kSlices[k][b] is the CRC of byte b followed by k zero bytes, so four bytes are
// folded in with four independent look-ups.
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeSlices() {
  std::array<std::array<std::uint32_t, 256>, 4> slices{};
  slices[0] = kTable;
  for (std::size_t k = 1; k < 4; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) slices[k][i] = (slices[k - 1][i] >> 8) ^ kTable[slices[k - 1][i] & 0xFF];
  }
  return slices;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> kSlices = MakeSlices();

}  // namespace

std::uint32_t RtlComputeCrc32(std::uint32_t initial, const void* data, std::size_t length) {
  if (length == 0) return initial;
  if (length <= kShortInput) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t crc = ~initial;
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
      crc ^= static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
             static_cast<std::uint32_t>(bytes[i + 2]) << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
      crc = kSlices[3][crc & 0xFF] ^ kSlices[2][(crc >> 8) & 0xFF] ^ kSlices[1][(crc >> 16) & 0xFF] ^ kSlices[0][crc >> 24];
    }
    for (; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
  }
  return static_cast<std::uint32_t>(crc32_z(initial, static_cast<const Bytef*>(data), length));
}

std::uint32_t Crc32(std::uint32_t initial, const void* data, std::size_t length) {
  return RtlComputeCrc32(initial, data, length);
}

#include "Source/Core/Identifiers/Crc32.h"

#include <zlib.h>

namespace {

// Up to this length a table walk sliced by eight beats the library call, which walks short data a
// byte at a time (measured here: 8 bytes 5 ns against 20, 256 bytes 112 ns against 155; the library
// wins from about 1 KiB). Both give the same checksum.
constexpr std::size_t kTableInput = 512;

std::uint32_t TableCrc32(std::uint32_t initial, const std::uint8_t* bytes, std::size_t length) {
  using namespace Crc32Tables;
  std::uint32_t crc = ~initial;
  std::uint32_t low, high;
  for (; length >= 8; length -= 8, bytes += 8) {
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + 4, 4);
    crc = Fold8(crc, low, high);
  }
  if (length >= 4) {
    std::memcpy(&low, bytes, 4);
    crc = Fold4(crc, low);
    length -= 4;
    bytes += 4;
  }
  for (; length != 0; --length, ++bytes) crc = kSlices[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

std::uint32_t RtlComputeCrc32(std::uint32_t initial, const void* data, std::size_t length) {
  if (length == 0) return initial;
  static_assert(std::endian::native == std::endian::little);
  if (length <= kTableInput) return TableCrc32(initial, static_cast<const std::uint8_t*>(data), length);
  return static_cast<std::uint32_t>(crc32_z(initial, static_cast<const Bytef*>(data), length));
}

std::uint32_t Crc32(std::uint32_t initial, const void* data, std::size_t length) {
  return RtlComputeCrc32(initial, data, length);
}

#include "Source/utils/Data.h"

#include <zlib.h>

#include <limits>

namespace Data {

namespace detail {

std::uint32_t Crc32InChunks(std::span<const std::uint8_t> bytes, std::uint32_t initialValue, std::size_t chunkSize) {
  uLong crc = initialValue;
  while (!bytes.empty()) {
    const std::size_t chunk = bytes.size() < chunkSize ? bytes.size() : chunkSize;
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(chunk));
    bytes = bytes.subspan(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace detail

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t initialValue) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;  // well inside zlib's 32-bit length
  static_assert(kChunk <= std::numeric_limits<uInt>::max());
  return detail::Crc32InChunks(bytes, initialValue, kChunk);
}

std::string hexString(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace Data

#include "Source/Core/Identifiers/Crc32.h"

#include <zlib.h>

std::uint32_t RtlComputeCrc32(std::uint32_t initial, const void* data, std::size_t length) {
  if (length == 0) return initial;
  return static_cast<std::uint32_t>(crc32_z(initial, static_cast<const Bytef*>(data), length));
}

std::uint32_t Crc32(std::uint32_t initial, const void* data, std::size_t length) {
  return RtlComputeCrc32(initial, data, length);
}

#pragma once
// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), pre- and post-inverted so that a previous
// result passed as `initial` continues the checksum; `initial` 0 starts a new one. Also used as a hash
// function (chained over several values).

#include <cstddef>
#include <cstdint>

std::uint32_t RtlComputeCrc32(std::uint32_t initial, const void* data, std::size_t length);
std::uint32_t Crc32(std::uint32_t initial, const void* data, std::size_t length);

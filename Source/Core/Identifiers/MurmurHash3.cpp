#include "Source/Core/Identifiers/MurmurHash3.h"

#include <cstring>

namespace {

constexpr std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
constexpr std::uint64_t rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the published algorithm reads blocks in the host's (little-endian) order
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr std::uint32_t fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6B;
  h ^= h >> 13;
  h *= 0xC2B2AE35;
  h ^= h >> 16;
  return h;
}

constexpr std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDULL;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

void MurmurHash3_x86_32_build(const void* data, std::size_t length, std::uint32_t hash, std::uint32_t* out) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  constexpr std::uint32_t c1 = 0xCC9E2D51;
  constexpr std::uint32_t c2 = 0x1B873593;
  std::uint32_t h1 = hash;
  std::size_t blocks = length / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint32_t k1 = Load32(bytes + i * 4);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xE6546B64;
  }
  const std::uint8_t* tail = bytes + blocks * 4;
  std::uint32_t k1 = 0;
  switch (length & 3) {
    case 3:
      k1 ^= std::uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k1 ^= std::uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }
  *out = h1;
}

void MurmurHash3_x86_32_finalize(std::size_t totalLength, std::uint32_t hash, std::uint32_t* out) {
  *out = fmix32(hash ^ static_cast<std::uint32_t>(totalLength));
}

void MurmurHash3_x86_32(const void* data, std::size_t length, std::uint32_t seed, std::uint32_t* out) {
  std::uint32_t h = 0;
  MurmurHash3_x86_32_build(data, length, seed, &h);
  MurmurHash3_x86_32_finalize(length, h, out);
}

void MurmurHash3_x86_128(const void* data, std::size_t length, std::uint32_t seed, void* out) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t blocks = length / 16;
  std::uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
  constexpr std::uint32_t c1 = 0x239B961B, c2 = 0xAB0E9789, c3 = 0x38B34AE5, c4 = 0xA1E38B93;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* b = bytes + i * 16;
    std::uint32_t k1 = Load32(b), k2 = Load32(b + 4), k3 = Load32(b + 8), k4 = Load32(b + 12);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 19);
    h1 += h2;
    h1 = h1 * 5 + 0x561CCD1B;
    k2 *= c2;
    k2 = rotl32(k2, 16);
    k2 *= c3;
    h2 ^= k2;
    h2 = rotl32(h2, 17);
    h2 += h3;
    h2 = h2 * 5 + 0x0BCAA747;
    k3 *= c3;
    k3 = rotl32(k3, 17);
    k3 *= c4;
    h3 ^= k3;
    h3 = rotl32(h3, 15);
    h3 += h4;
    h3 = h3 * 5 + 0x96CD1C35;
    k4 *= c4;
    k4 = rotl32(k4, 18);
    k4 *= c1;
    h4 ^= k4;
    h4 = rotl32(h4, 13);
    h4 += h1;
    h4 = h4 * 5 + 0x32AC3B17;
  }
  const std::uint8_t* tail = bytes + blocks * 16;
  std::uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  switch (length & 15) {
    case 15:
      k4 ^= std::uint32_t{tail[14]} << 16;
      [[fallthrough]];
    case 14:
      k4 ^= std::uint32_t{tail[13]} << 8;
      [[fallthrough]];
    case 13:
      k4 ^= std::uint32_t{tail[12]};
      k4 *= c4;
      k4 = rotl32(k4, 18);
      k4 *= c1;
      h4 ^= k4;
      [[fallthrough]];
    case 12:
      k3 ^= std::uint32_t{tail[11]} << 24;
      [[fallthrough]];
    case 11:
      k3 ^= std::uint32_t{tail[10]} << 16;
      [[fallthrough]];
    case 10:
      k3 ^= std::uint32_t{tail[9]} << 8;
      [[fallthrough]];
    case 9:
      k3 ^= std::uint32_t{tail[8]};
      k3 *= c3;
      k3 = rotl32(k3, 17);
      k3 *= c4;
      h3 ^= k3;
      [[fallthrough]];
    case 8:
      k2 ^= std::uint32_t{tail[7]} << 24;
      [[fallthrough]];
    case 7:
      k2 ^= std::uint32_t{tail[6]} << 16;
      [[fallthrough]];
    case 6:
      k2 ^= std::uint32_t{tail[5]} << 8;
      [[fallthrough]];
    case 5:
      k2 ^= std::uint32_t{tail[4]};
      k2 *= c2;
      k2 = rotl32(k2, 16);
      k2 *= c3;
      h2 ^= k2;
      [[fallthrough]];
    case 4:
      k1 ^= std::uint32_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      k1 ^= std::uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k1 ^= std::uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k1 ^= std::uint32_t{tail[0]};
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }
  auto len = static_cast<std::uint32_t>(length);
  h1 ^= len;
  h2 ^= len;
  h3 ^= len;
  h4 ^= len;
  h1 += h2;
  h1 += h3;
  h1 += h4;
  h2 += h1;
  h3 += h1;
  h4 += h1;
  h1 = fmix32(h1);
  h2 = fmix32(h2);
  h3 = fmix32(h3);
  h4 = fmix32(h4);
  h1 += h2;
  h1 += h3;
  h1 += h4;
  h2 += h1;
  h3 += h1;
  h4 += h1;
  std::uint32_t result[4] = {h1, h2, h3, h4};
  std::memcpy(out, result, sizeof result);
}

void MurmurHash3_x64_128(const void* data, std::size_t length, std::uint32_t seed, void* out) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t blocks = length / 16;
  std::uint64_t h1 = seed, h2 = seed;
  constexpr std::uint64_t c1 = 0x87C37B91114253D5ULL, c2 = 0x4CF5AD432745937FULL;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k1 = Load64(bytes + i * 16), k2 = Load64(bytes + i * 16 + 8);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52DCE729;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495AB5;
  }
  const std::uint8_t* tail = bytes + blocks * 16;
  std::uint64_t k1 = 0, k2 = 0;
  switch (length & 15) {
    case 15:
      k2 ^= std::uint64_t{tail[14]} << 48;
      [[fallthrough]];
    case 14:
      k2 ^= std::uint64_t{tail[13]} << 40;
      [[fallthrough]];
    case 13:
      k2 ^= std::uint64_t{tail[12]} << 32;
      [[fallthrough]];
    case 12:
      k2 ^= std::uint64_t{tail[11]} << 24;
      [[fallthrough]];
    case 11:
      k2 ^= std::uint64_t{tail[10]} << 16;
      [[fallthrough]];
    case 10:
      k2 ^= std::uint64_t{tail[9]} << 8;
      [[fallthrough]];
    case 9:
      k2 ^= std::uint64_t{tail[8]};
      k2 *= c2;
      k2 = rotl64(k2, 33);
      k2 *= c1;
      h2 ^= k2;
      [[fallthrough]];
    case 8:
      k1 ^= std::uint64_t{tail[7]} << 56;
      [[fallthrough]];
    case 7:
      k1 ^= std::uint64_t{tail[6]} << 48;
      [[fallthrough]];
    case 6:
      k1 ^= std::uint64_t{tail[5]} << 40;
      [[fallthrough]];
    case 5:
      k1 ^= std::uint64_t{tail[4]} << 32;
      [[fallthrough]];
    case 4:
      k1 ^= std::uint64_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      k1 ^= std::uint64_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k1 ^= std::uint64_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k1 ^= std::uint64_t{tail[0]};
      k1 *= c1;
      k1 = rotl64(k1, 31);
      k1 *= c2;
      h1 ^= k1;
  }
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  std::uint64_t result[2] = {h1, h2};
  std::memcpy(out, result, sizeof result);
}

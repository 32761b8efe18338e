#include "Source/Core/Identifiers/MurmurHash3.h"

#include <bit>
#include <cstring>

namespace {

// Reads a whole block in the host's (little-endian) order, as the published algorithm does.
template <typename Word>
Word LoadBlock(const std::uint8_t* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Word `index` of a tail `length` bytes long, little-endian, zero where the tail holds fewer bytes;
// a zero word mixes to zero and leaves the hash unchanged.
template <typename Word>
constexpr Word TailWord(const std::uint8_t* tail, std::size_t length, std::size_t index) {
  Word k = 0;
  for (std::size_t i = index * sizeof(Word); i < length && i < (index + 1) * sizeof(Word); ++i) {
    k ^= Word{tail[i]} << (8 * (i - index * sizeof(Word)));
  }
  return k;
}

// The per-word step every variant applies to a block or tail word before folding it into its lane.
template <typename Word>
constexpr Word MixWord(Word k, Word before, int rotation, Word after) {
  return std::rotl(k * before, rotation) * after;
}

// The per-block step of a lane once its word is folded in: rotate, add the next lane, scramble.
template <typename Word>
constexpr Word MixLane(Word h, int rotation, Word next, Word add) {
  return (std::rotl(h, rotation) + next) * 5 + add;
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
  const std::size_t blocks = length / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    h1 ^= MixWord(LoadBlock<std::uint32_t>(bytes + i * 4), c1, 15, c2);
    h1 = std::rotl(h1, 13) * 5 + 0xE6546B64;
  }
  h1 ^= MixWord(TailWord<std::uint32_t>(bytes + blocks * 4, length & 3, 0), c1, 15, c2);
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
  const std::size_t blocks = length / 16;
  std::uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
  constexpr std::uint32_t c1 = 0x239B961B, c2 = 0xAB0E9789, c3 = 0x38B34AE5, c4 = 0xA1E38B93;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint8_t* b = bytes + i * 16;
    h1 ^= MixWord(LoadBlock<std::uint32_t>(b), c1, 15, c2);
    h1 = MixLane(h1, 19, h2, 0x561CCD1Bu);
    h2 ^= MixWord(LoadBlock<std::uint32_t>(b + 4), c2, 16, c3);
    h2 = MixLane(h2, 17, h3, 0x0BCAA747u);
    h3 ^= MixWord(LoadBlock<std::uint32_t>(b + 8), c3, 17, c4);
    h3 = MixLane(h3, 15, h4, 0x96CD1C35u);
    h4 ^= MixWord(LoadBlock<std::uint32_t>(b + 12), c4, 18, c1);
    h4 = MixLane(h4, 13, h1, 0x32AC3B17u);
  }
  const std::uint8_t* tail = bytes + blocks * 16;
  const std::size_t tailLength = length & 15;
  h1 ^= MixWord(TailWord<std::uint32_t>(tail, tailLength, 0), c1, 15, c2);
  h2 ^= MixWord(TailWord<std::uint32_t>(tail, tailLength, 1), c2, 16, c3);
  h3 ^= MixWord(TailWord<std::uint32_t>(tail, tailLength, 2), c3, 17, c4);
  h4 ^= MixWord(TailWord<std::uint32_t>(tail, tailLength, 3), c4, 18, c1);
  // Spreads every lane into the others, before and after the final mix.
  const auto crossAdd = [&] {
    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
  };
  auto len = static_cast<std::uint32_t>(length);
  h1 ^= len;
  h2 ^= len;
  h3 ^= len;
  h4 ^= len;
  crossAdd();
  h1 = fmix32(h1);
  h2 = fmix32(h2);
  h3 = fmix32(h3);
  h4 = fmix32(h4);
  crossAdd();
  std::uint32_t result[4] = {h1, h2, h3, h4};
  std::memcpy(out, result, sizeof result);
}

void MurmurHash3_x64_128(const void* data, std::size_t length, std::uint32_t seed, void* out) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t blocks = length / 16;
  std::uint64_t h1 = seed, h2 = seed;
  constexpr std::uint64_t c1 = 0x87C37B91114253D5ULL, c2 = 0x4CF5AD432745937FULL;
  for (std::size_t i = 0; i < blocks; ++i) {
    h1 ^= MixWord(LoadBlock<std::uint64_t>(bytes + i * 16), c1, 31, c2);
    h1 = MixLane(h1, 27, h2, std::uint64_t{0x52DCE729});
    h2 ^= MixWord(LoadBlock<std::uint64_t>(bytes + i * 16 + 8), c2, 33, c1);
    h2 = MixLane(h2, 31, h1, std::uint64_t{0x38495AB5});
  }
  const std::uint8_t* tail = bytes + blocks * 16;
  const std::size_t tailLength = length & 15;
  h1 ^= MixWord(TailWord<std::uint64_t>(tail, tailLength, 0), c1, 31, c2);
  h2 ^= MixWord(TailWord<std::uint64_t>(tail, tailLength, 1), c2, 33, c1);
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

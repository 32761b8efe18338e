// Decodes arbitrary bytes forwards and backwards with both UTF-8 decoders: every call stays inside the
// input and moves by 1 to 4 bytes; well-formed text reads the same both ways.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Source/Engine/Dfa/Utf8Decode.h"

namespace {

template <typename Next>
std::vector<std::uint32_t> Decode(const std::uint8_t* bytes, std::size_t size, bool backwards, Next next) {
  std::vector<std::uint32_t> out;
  std::size_t pos = backwards ? size : 0;
  while (backwards ? pos > 0 : pos < size) {
    const std::size_t before = pos;
    out.push_back(next(pos, bytes, size, backwards));
    const std::size_t moved = backwards ? before - pos : pos - before;
    if (moved < 1 || moved > 4 || pos > size) std::abort();
  }
  return out;
}

bool WellFormed(const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t c = b[i];
    std::size_t len = c < 0x80                   ? 1
                      : (c >= 0xC2 && c <= 0xDF) ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 0;
    if (len == 0 || i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
    }
    if (len == 3 && ((c == 0xE0 && b[i + 1] < 0xA0) || (c == 0xED && b[i + 1] >= 0xA0))) return false;
    if (len == 4 && ((c == 0xF0 && b[i + 1] < 0x90) || (c == 0xF4 && b[i + 1] >= 0x90))) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const auto points = [](std::size_t& p, const std::uint8_t* d, std::size_t n, bool b) {
    return Dfa::NextUnicodeFromUtf8(p, d, n, b);
  };
  const auto units = [](std::size_t& p, const std::uint8_t* d, std::size_t n, bool b) -> std::uint32_t {
    return Dfa::NextUtf16FromUtf8(p, d, n, b);
  };
  auto fp = Decode(copy.get(), size, false, points);
  auto bp = Decode(copy.get(), size, true, points);
  auto fu = Decode(copy.get(), size, false, units);
  auto bu = Decode(copy.get(), size, true, units);
  if (WellFormed(copy.get(), size)) {
    std::vector<std::uint32_t> reversed(bp.rbegin(), bp.rend());
    if (reversed != fp) std::abort();
    reversed.assign(bu.rbegin(), bu.rend());
    if (reversed != fu) std::abort();
  }
  return 0;
}

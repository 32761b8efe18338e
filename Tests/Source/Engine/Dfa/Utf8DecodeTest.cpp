// UTF-8 decoding one symbol at a time, forwards and backwards, into code points and UTF-16 units.

#include "Source/Engine/Dfa/Utf8Decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Dfa::NextUnicodeFromUtf8;
using Dfa::NextUtf16FromUtf8;

struct Decoded {
  std::uint32_t value;
  std::size_t position;
  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << std::hex << "{0x" << d.value << ", " << std::dec << d.position << "}";
}

template <typename Next>
std::vector<Decoded> DecodeAll(const std::vector<std::uint8_t>& bytes, bool backwards, Next next) {
  std::vector<Decoded> out;
  std::size_t pos = backwards ? bytes.size() : 0;
  while (backwards ? pos > 0 : pos < bytes.size()) {
    const std::uint32_t v = next(pos, bytes.data(), bytes.size(), backwards);
    out.push_back({v, pos});
  }
  return out;
}

const auto kUtf16 = [](std::size_t& p, const std::uint8_t* d, std::size_t n, bool b) -> std::uint32_t {
  return NextUtf16FromUtf8(p, d, n, b);
};
const auto kUnicode = [](std::size_t& p, const std::uint8_t* d, std::size_t n, bool b) {
  return NextUnicodeFromUtf8(p, d, n, b);
};

TEST(Utf8Decode, FourByteSequenceSplitsIntoSurrogatesInBothDirections) {
  const std::vector<std::uint8_t> smile{0xF0, 0x9F, 0x98, 0x80};
  EXPECT_EQ(DecodeAll(smile, false, kUtf16), (std::vector<Decoded>{{0xD83D, 2}, {0xDE00, 4}}));
  EXPECT_EQ(DecodeAll(smile, true, kUtf16), (std::vector<Decoded>{{0xDE00, 2}, {0xD83D, 0}}));
  EXPECT_EQ(DecodeAll(smile, false, kUnicode), (std::vector<Decoded>{{0x1F600, 4}}));
  EXPECT_EQ(DecodeAll(smile, true, kUnicode), (std::vector<Decoded>{{0x1F600, 0}}));
}

TEST(Utf8Decode, TwoByteSequenceIsOneSymbolEverywhere) {
  const std::vector<std::uint8_t> e{0xC3, 0xA9};
  for (const bool backwards : {false, true}) {
    EXPECT_EQ(DecodeAll(e, backwards, kUtf16), (std::vector<Decoded>{{0xE9, backwards ? 0u : 2u}}));
    EXPECT_EQ(DecodeAll(e, backwards, kUnicode), (std::vector<Decoded>{{0xE9, backwards ? 0u : 2u}}));
  }
}

TEST(Utf8Decode, MalformedBytesGiveReplacementAndOneByteOfProgress) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::vector<Decoded> forward;
    std::vector<Decoded> backward;
  };
  const std::vector<Case> cases = {
      {{0x80}, {{0xFFFD, 1}}, {{0xFFFD, 0}}},
      // A truncated three-byte sequence: each byte on its own.
      {{0xE2, 0x82}, {{0xFFFD, 1}, {0xFFFD, 2}}, {{0xFFFD, 1}, {0xFFFD, 0}}},
      // A lead followed by ASCII.
      {{0xC3, 'a'}, {{0xFFFD, 1}, {'a', 2}}, {{'a', 1}, {0xFFFD, 0}}},
      // Above U+10FFFF (F4 90 ...) is no four-byte sequence.
      {{0xF4, 0x90, 0x80, 0x80},
       {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}, {0xFFFD, 4}},
       {{0xFFFD, 3}, {0xFFFD, 2}, {0xFFFD, 1}, {0xFFFD, 0}}},
      // Three bytes: the euro sign.
      {{0xE2, 0x82, 0xAC}, {{0x20AC, 3}}, {{0x20AC, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeAll(c.bytes, false, kUnicode), c.forward);
    EXPECT_EQ(DecodeAll(c.bytes, true, kUnicode), c.backward);
    EXPECT_EQ(DecodeAll(c.bytes, false, kUtf16), c.forward);
    EXPECT_EQ(DecodeAll(c.bytes, true, kUtf16), c.backward);
  }
}

TEST(Utf8Decode, OverlongFourByteFormIsOneUnitInBothDirections) {
  const std::vector<std::uint8_t> overlong{0xF0, 0x82, 0x82, 0xAC};  // U+20AC in four bytes
  EXPECT_EQ(DecodeAll(overlong, false, kUtf16), (std::vector<Decoded>{{0x20AC, 4}}));
  EXPECT_EQ(DecodeAll(overlong, true, kUtf16), (std::vector<Decoded>{{0x20AC, 0}}));
}

TEST(Utf8Decode, MixedTextRoundTripsThroughTheUtf16Decoder) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::vector<std::uint32_t> forward, backward;
  for (const auto& d : DecodeAll(bytes, false, kUtf16)) forward.push_back(d.value);
  for (const auto& d : DecodeAll(bytes, true, kUtf16)) backward.insert(backward.begin(), d.value);
  const std::vector<std::uint32_t> expected{'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z'};
  EXPECT_EQ(forward, expected);
  EXPECT_EQ(backward, expected);
}

}  // namespace

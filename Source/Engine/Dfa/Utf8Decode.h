#pragma once
// One-symbol UTF-8 decoders for the DFA engine, forwards or backwards, into code points or into UTF-16
// code units. They never fail: an undecodable or truncated sequence gives U+FFFD and consumes one byte,
// so a run always advances. Overlong forms and encoded surrogates are not rejected.
//
// Forwards, `position` is the index of the next byte; backwards it is one past the byte to read (the
// byte before index 0 is never read). The UTF-16 decoder splits a four-byte sequence into its two
// surrogates over two calls, the position resting two bytes into the sequence between them. An
// overlong four-byte sequence (a value below U+10000) is one unit in both directions.

#include <cstddef>
#include <cstdint>

namespace Dfa {

inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

namespace Utf8Detail {

constexpr bool IsContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }
constexpr bool IsFourByteLead(std::uint8_t b) { return b <= 0xF4 && (b & 0xF8) == 0xF0; }
// The lead and second byte of a four-byte sequence within U+10000..U+10FFFF's encodable range: F4 is
// followed by at most 0x8F.
constexpr bool FourByteSecondAllowed(std::uint8_t lead, std::uint8_t b1) { return lead <= 0xF3 || b1 < 0x90; }
constexpr std::uint32_t Two(std::uint8_t l, std::uint8_t b1) { return ((l & 0x1Fu) << 6) | (b1 & 0x3Fu); }
constexpr std::uint32_t Three(std::uint8_t l, std::uint8_t b1, std::uint8_t b2) {
  return ((l & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}
constexpr std::uint32_t Four(std::uint8_t l, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return ((l & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
}

// Decodes the sequence starting at p (p below length); `fourByte` tells whether it was a four-byte one.
inline std::uint32_t DecodeForward(std::size_t& position, const std::uint8_t* data, std::size_t length,
                                   bool* fourByte) {
  const std::size_t p = position;
  const std::uint8_t lead = data[p];
  position = p + 1;
  if (fourByte != nullptr) *fourByte = false;
  if (lead < 0x80) return lead;
  if (p + 1 >= length || IsContinuation(lead)) return kReplacementCharacter;
  const std::uint8_t b1 = data[p + 1];
  if ((lead & 0xE0) == 0xC0) {
    if (!IsContinuation(b1)) return kReplacementCharacter;
    position = p + 2;
    return Two(lead, b1);
  }
  if ((lead & 0xF0) == 0xE0) {
    if (p + 2 < length && IsContinuation(b1) && IsContinuation(data[p + 2])) {
      position = p + 3;
      return Three(lead, b1, data[p + 2]);
    }
    return kReplacementCharacter;
  }
  if (p + 3 < length && IsFourByteLead(lead) && IsContinuation(b1) && IsContinuation(data[p + 2]) &&
      IsContinuation(data[p + 3]) && (lead != 0xF4 || b1 <= 0x8F)) {
    position = p + 4;
    if (fourByte != nullptr) *fourByte = true;
    return Four(lead, b1, data[p + 2], data[p + 3]);
  }
  return kReplacementCharacter;
}

// Decodes the sequence ending at p - 1 (p above 0); `fourByte` as above.
inline std::uint32_t DecodeBackward(std::size_t& position, const std::uint8_t* data, bool* fourByte) {
  const std::size_t p = position;
  const std::uint8_t c = data[p - 1];
  position = p - 1;
  if (fourByte != nullptr) *fourByte = false;
  if (c < 0x80) return c;
  if (p - 1 == 0 || !IsContinuation(c)) return kReplacementCharacter;
  const std::uint8_t b1 = data[p - 2];
  if ((b1 & 0xE0) == 0xC0) {
    position = p - 2;
    return Two(b1, c);
  }
  if (p - 1 >= 2 && IsContinuation(b1)) {
    const std::uint8_t b2 = data[p - 3];
    if ((b2 & 0xF0) == 0xE0) {
      position = p - 3;
      return Three(b2, b1, c);
    }
    if (p - 1 >= 3 && IsContinuation(b2)) {
      const std::uint8_t b3 = data[p - 4];
      if (IsFourByteLead(b3) && FourByteSecondAllowed(b3, b2)) {
        position = p - 4;
        if (fourByte != nullptr) *fourByte = true;
        return Four(b3, b2, b1, c);
      }
    }
  }
  return kReplacementCharacter;
}

// True when q is two bytes into a four-byte sequence of a supplementary code point (lead two bytes
// back, continuations at q - 1, q and q + 1, all inside the length).
inline bool InsideSupplementary(std::size_t q, const std::uint8_t* data, std::size_t length) {
  if (q < 2 || q + 1 >= length) return false;
  const std::uint8_t lead = data[q - 2], b1 = data[q - 1];
  return IsFourByteLead(lead) && IsContinuation(b1) && IsContinuation(data[q]) && IsContinuation(data[q + 1]) &&
         FourByteSecondAllowed(lead, b1) && (lead != 0xF0 || b1 >= 0x90);
}

}  // namespace Utf8Detail

inline std::uint32_t NextUnicodeFromUtf8(std::size_t& position, const std::uint8_t* data, std::size_t length,
                                         bool backwards) {
  return backwards ? Utf8Detail::DecodeBackward(position, data, nullptr)
                   : Utf8Detail::DecodeForward(position, data, length, nullptr);
}

inline std::uint16_t NextUtf16FromUtf8(std::size_t& position, const std::uint8_t* data, std::size_t length,
                                       bool backwards) {
  using namespace Utf8Detail;
  if (!backwards) {
    const std::size_t q = position;
    if (data[q] < 0x80) {  // the common case first
      position = q + 1;
      return data[q];
    }
    if (IsContinuation(data[q]) && InsideSupplementary(q, data, length)) {
      position = q + 2;
      return static_cast<std::uint16_t>(0xDC00 + ((data[q] & 0x0F) << 6) + (data[q + 1] & 0x3F));
    }
    bool fourByte = false;
    const std::uint32_t value = DecodeForward(position, data, length, &fourByte);
    if (!fourByte) return static_cast<std::uint16_t>(value);
    if (value > 0x10FFFF) {
      position = q + 1;
      return kReplacementCharacter;
    }
    if (value < 0x10000) return static_cast<std::uint16_t>(value);
    position = q + 2;
    return static_cast<std::uint16_t>(0xD800 + ((value - 0x10000) >> 10));
  }
  const std::size_t p = position;
  if (InsideSupplementary(p, data, length)) {
    position = p - 2;
    const std::uint32_t value = Four(data[p - 2], data[p - 1], data[p], data[p + 1]);
    return static_cast<std::uint16_t>(0xD800 + ((value - 0x10000) >> 10));
  }
  bool fourByte = false;
  const std::uint32_t value = DecodeBackward(position, data, &fourByte);
  if (!fourByte || value < 0x10000) return static_cast<std::uint16_t>(value);
  position += 2;
  return static_cast<std::uint16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
}

}  // namespace Dfa

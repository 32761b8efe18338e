#include "Source/Actors/RemoteResponse/Utf8Stream.h"

#include <cstdint>
#include <limits>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kCutShort = std::numeric_limits<std::size_t>::max();

bool InRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

std::size_t Utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  // The well-formed ranges of the Unicode standard (table 3-7): the second byte's range depends on the
  // lead, which keeps out overlong forms, surrogates and values above U+10FFFF.
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (InRange(lead, 0xE1, 0xEC) || InRange(lead, 0xEE, 0xEF)) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (InRange(lead, 0xF1, 0xF3)) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return kCutShort;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!(i == 1 ? InRange(byte, low, high) : InRange(byte, 0x80, 0xBF))) return 0;
  }
  return length;
}

std::string Utf8Stream::Decode(std::string_view bytes, bool ended) {
  std::string input = std::move(carry_);
  carry_.clear();
  input.append(bytes);
  std::string text;
  text.reserve(input.size());
  std::string_view rest(input);
  while (!rest.empty()) {
    const std::size_t length = Utf8SequenceLength(rest);
    if (length == kCutShort) {
      if (!ended) {
        carry_.assign(rest);
        break;
      }
      text.append(kReplacement);
      break;
    }
    if (length == 0 || (length == 1 && rest[0] == '\0')) {
      text.append(kReplacement);
      rest.remove_prefix(1);
      continue;
    }
    text.append(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return text;
}

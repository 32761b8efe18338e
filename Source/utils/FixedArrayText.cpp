#include "Source/utils/FixedArray.h"

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool IsValidUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t extra;
    char32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      c = b & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> StringFromBytes(std::span<const std::uint8_t> bytes, StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::utf8:
      if (!IsValidUtf8(bytes)) return std::nullopt;
      return std::string(bytes.begin(), bytes.end());
    case StringEncoding::utf16LittleEndian: {
      if (bytes.size() % 2 != 0) return std::nullopt;
      std::string text;
      text.reserve(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t unit = bytes[i] | (static_cast<char32_t>(bytes[i + 1]) << 8);
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;  // a low surrogate without its high one
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (i + 3 >= bytes.size()) return std::nullopt;
          const char32_t low = bytes[i + 2] | (static_cast<char32_t>(bytes[i + 3]) << 8);
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          AppendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
        } else {
          AppendUtf8(text, unit);
        }
      }
      return text;
    }
  }
  return std::nullopt;
}

#include "Source/utils/FixedArray.h"

#include "Source/Core/Strings/Utf.h"

#include <cstring>
#include <vector>

namespace {

// Strict UTF-8 over every byte. The core's conversion ends its input at a NUL, while NULs here are
// characters, so each run after a NUL is checked in turn (a NUL never continues a sequence).
bool IsValidUtf8(std::span<const std::uint8_t> bytes) {
  const char* text = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t units = 0;
    if (QvUtf8ToUtf16(text, left, nullptr, 0, &units) != STATUS_SUCCESS) return false;
    const void* nul = std::memchr(text, 0, left);
    if (nul == nullptr) break;
    const std::size_t consumed = static_cast<std::size_t>(static_cast<const char*>(nul) - text) + 1;
    text += consumed;
    left -= consumed;
  }
  return true;
}

// Little-endian UTF-16 to UTF-8; none on a lone surrogate.
std::optional<std::string> Utf16LittleEndianToUtf8(std::span<const std::uint8_t> bytes) {
  std::vector<char16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  std::size_t length = 0;
  if (QvUtf16ToUtf8(units.data(), units.size(), nullptr, 0, &length) != STATUS_SUCCESS) return std::nullopt;
  std::string text(length, '\0');
  if (QvUtf16ToUtf8(units.data(), units.size(), text.data(), text.size(), &length) != STATUS_SUCCESS) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> StringFromBytes(std::span<const std::uint8_t> bytes, StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::utf8:
      if (!IsValidUtf8(bytes)) return std::nullopt;
      return std::string(bytes.begin(), bytes.end());
    case StringEncoding::utf16LittleEndian:
      if (bytes.size() % 2 != 0) return std::nullopt;
      return Utf16LittleEndianToUtf8(bytes);
  }
  return std::nullopt;
}

#include "Source/Morvekd/AgentInfo/AgentIdentityText.h"

#include <algorithm>

namespace AgentIdentityText {

namespace {

constexpr std::size_t kCanonicalLength = 36;

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UuidBytes> UuidFromCanonicalText(std::span<const std::uint8_t> text) {
  const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
  text = text.first(static_cast<std::size_t>(end - text.begin()));
  if (text.size() != kCanonicalLength) return std::nullopt;
  UuidBytes uuid{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < kCanonicalLength;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::optional<UuidBytes> AgentIDFromRegistryBytes(std::span<const std::uint8_t> bytes) {
  UuidBytes uuid{};
  if (bytes.size() < uuid.size()) return std::nullopt;
  std::copy_n(bytes.begin(), uuid.size(), uuid.begin());
  return uuid;
}

}  // namespace AgentIdentityText

#include "Source/Communications/KernelConnection/CloudQueueEntry.h"

namespace Communications::CloudQueueEntry {

std::optional<Parsed> Parse(std::span<const std::uint8_t> entry) {
  if (entry.size() < kTypeSize) return std::nullopt;
  const std::uint32_t type = std::uint32_t{entry[0]} | (std::uint32_t{entry[1]} << 8) |
                             (std::uint32_t{entry[2]} << 16) | (std::uint32_t{entry[3]} << 24);
  return Parsed{type, entry.subspan(kTypeSize)};
}

Bytes Build(std::uint32_t eventType, std::span<const std::uint8_t> payload) {
  Bytes entry;
  entry.reserve(kTypeSize + payload.size());
  for (int shift = 0; shift < 32; shift += 8) entry.push_back(static_cast<std::uint8_t>(eventType >> shift));
  entry.insert(entry.end(), payload.begin(), payload.end());
  return entry;
}

}  // namespace Communications::CloudQueueEntry

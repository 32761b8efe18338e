#pragma once
// The entries of the kernel's cloud data queues, the same layout both ways: a 32-bit event type in
// little-endian order, then the event's bytes. A whole entry is at most one packaged event (65536
// bytes).

#include <cstdint>
#include <optional>
#include <span>

#include "Source/Communications/Protocol/NetworkData.h"

namespace Communications::CloudQueueEntry {

inline constexpr std::size_t kTypeSize = 4;
inline constexpr std::size_t kMaxSize = 65536;

struct Parsed {
  std::uint32_t eventType;
  std::span<const std::uint8_t> payload;
};

// The type and payload of one entry; none for an entry too short to hold its type (0 to 3 bytes).
std::optional<Parsed> Parse(std::span<const std::uint8_t> entry);

// The entry of one event: its type, then its data.
Bytes Build(std::uint32_t eventType, std::span<const std::uint8_t> payload);

}  // namespace Communications::CloudQueueEntry

#pragma once
// Synthetic packaged events for feeding the bus bridge: an event of a given type with every field its
// manifest entry lists (in manifest order, as the packager writes them), each filled with a value of the
// field's type derived from a sequence number. Built from the generated event schema, so the daemon's
// bus unpacks them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace SyntheticEvents {

// Event type the generator uses when none is given: a file-information report, which "Zero" routes to
// the bus bridge (so it comes back through queue 1).
inline constexpr std::uint32_t kDefaultEventType = 0x118000E3;

struct Shape {
  std::size_t maxFields = SIZE_MAX;  // the first this many fields of the manifest entry
  std::size_t dataBytes = 16;        // bytes of each data field (UUID fields always 16)
};

// The packaged event, or nullopt for a type that is not in the manifest or a shape over 65536 bytes.
std::optional<std::vector<std::uint8_t>> Make(std::uint32_t eventType, std::uint64_t sequence, Shape shape = {});

// One field of a crafted event: a text (ASCII, for string fields), bytes (data and UUID fields) or a
// number (integer fields, cut to the field's width).
struct FieldValue {
  std::uint16_t id;
  std::variant<std::string, std::vector<std::uint8_t>, std::uint64_t> value;
};

// The packaged event of `eventType` carrying exactly `fields`, in their order: a request crafted with
// the values a test or benchmark needs. Nullopt for a field not in the schema, a value of the wrong kind
// for its field, or an event over 65536 bytes.
std::optional<std::vector<std::uint8_t>> Package(std::uint32_t eventType, std::span<const FieldValue> fields);

}  // namespace SyntheticEvents

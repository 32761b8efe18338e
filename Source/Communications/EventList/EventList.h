#pragma once
// The two fixed tables of the cloud channel: the display names of the event types, by which the
// channel's per-event statistics are shown, and the high-priority event types, whose cloud records
// are queued ahead of the others. Both are generated at build time from EventList.json, after a check
// of the list and of its agreement with the event schema; they are constant data, readable from any
// thread without locking.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace EventList {

struct EventName {
  std::uint32_t id;
  std::string_view name;
};

// Every named event type, in ascending id order (ids and names are each unique).
std::span<const EventName> EventIdNames();
// Positions into EventIdNames() in ascending name order (plain byte-wise comparison).
std::span<const std::uint16_t> NameOrder();
// The high-priority event types, in list order.
std::span<const std::uint32_t> HighPriorityEventIds();
// The length of the longest name: the width of the name column of the statistics text.
std::size_t NameWidth();

// The position of `id` in EventIdNames(), or nullopt for an id that is not listed.
std::optional<std::size_t> IndexOf(std::uint32_t id);
// The name of `id`, or nullopt for an id that is not listed.
std::optional<std::string_view> NameOf(std::uint32_t id);
// True exactly when `id` is one of the high-priority event types.
bool IsHighPriority(std::uint32_t id);

}  // namespace EventList

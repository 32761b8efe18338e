#include "Source/Communications/EventList/EventList.h"

#include <algorithm>

namespace EventList {

std::optional<std::size_t> IndexOf(std::uint32_t id) {
  const std::span<const EventName> names = EventIdNames();
  const auto found =
      std::ranges::lower_bound(names, id, std::ranges::less{}, [](const EventName& entry) { return entry.id; });
  if (found == names.end() || found->id != id) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

std::optional<std::string_view> NameOf(std::uint32_t id) {
  const std::optional<std::size_t> index = IndexOf(id);
  if (!index) return std::nullopt;
  return EventIdNames()[*index].name;
}

bool IsHighPriority(std::uint32_t id) {
  return std::ranges::find(HighPriorityEventIds(), id) != HighPriorityEventIds().end();
}

}  // namespace EventList

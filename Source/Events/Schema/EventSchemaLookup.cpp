#include <algorithm>
#include <functional>

#include "Source/Events/Schema/EventSchemaTables.h"

namespace Events::Schema {

namespace {

template <typename Table, typename Key, typename Projection>
auto FindIn(Table table, Key key, Projection projection) -> decltype(table.data()) {
  auto it = std::ranges::lower_bound(table, key, {}, projection);
  if (it == table.end() || std::invoke(projection, *it) != key) return nullptr;
  return &*it;
}

}  // namespace

const FieldInfo* FindField(std::uint16_t id) { return FindIn(FieldDictionary(), id, &FieldInfo::id); }

const EventClassInfo* FindEventClass(std::uint32_t eventId) {
  return FindIn(EventClasses(), eventId, &EventClassInfo::eventId);
}

const EventInfo* FindEventInfo(std::uint32_t eventType) {
  return FindIn(EventInfoManifest(), eventType, &EventInfo::eventType);
}

}  // namespace Events::Schema

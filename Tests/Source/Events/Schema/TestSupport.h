#pragma once
// Small look-ups over the generated tables that the schema tests share.

#include <string_view>
#include <vector>

#include "Source/Events/Schema/EventSchemaTables.h"

namespace Events::Schema::Testing {

inline const EventClassInfo* ClassNamed(std::string_view name) {
  for (const auto& c : EventClasses())
    if (c.className == name) return &c;
  return nullptr;
}

// The initializer keywords of a class, in selector order.
inline std::vector<std::string_view> Keywords(const EventClassInfo& c) {
  std::vector<std::string_view> out;
  for (const auto& f : c.fields) out.push_back(FindField(f.fieldId)->name);
  return out;
}

inline const ClassField* FieldOf(const EventClassInfo& c, std::string_view keyword) {
  for (const auto& f : c.fields)
    if (FindField(f.fieldId)->name == keyword) return &f;
  return nullptr;
}

}  // namespace Events::Schema::Testing

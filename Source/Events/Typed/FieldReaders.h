#pragma once
// Boxing of core event fields into object-layer values, shared by the universal getters and every
// generated getter. Each reader answers empty when the event is null or lacks the field, so no getter
// dereferences a missing field, whatever its presence in the class.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NtCompat/Guid.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Events/Values/QVNumbers.h"
#include "Source/Events/Values/QVTagNumberSet.h"

namespace TypedFields {

// The field's stored value, or null when the event is null or lacks the field.
template <class T>
const T* StoredField(IEvent* event, std::uint16_t fieldId) {
  return event != nullptr ? static_cast<const T*>(event->GetFieldPointer(fieldId)) : nullptr;
}

// Counted UTF-16 string -> UTF-8; empty also when the stored units are not valid UTF-16.
std::optional<std::string> ReadString(IEvent* event, std::uint16_t fieldId);
// Sized buffer -> bytes.
std::optional<std::vector<std::uint8_t>> ReadData(IEvent* event, std::uint16_t fieldId);
// Sized buffer of 16 GUID bytes -> UUID bytes; empty when the buffer is shorter than 16 bytes.
std::optional<UuidBytes> ReadUuid(IEvent* event, std::uint16_t fieldId);
// Tag collection -> ordered set of QVUInt64Number.
std::shared_ptr<QVTagNumberSet> ReadTags(IEvent* event, std::uint16_t fieldId);

// The scalar at its width and signedness.
template <class Number>
std::shared_ptr<Number> ReadNumber(IEvent* event, std::uint16_t fieldId) {
  const void* value = StoredField<void>(event, fieldId);
  if (value == nullptr) return nullptr;
  typename Number::ValueType raw;
  std::memcpy(&raw, value, sizeof raw);
  return Number::numberWithValue(raw);
}

}  // namespace TypedFields

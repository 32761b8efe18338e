#pragma once
// Whether a field of the bus takes the value a component writes into it. The bus reads a value by the
// field's type (a number of the type's size, a counted string, a sized buffer or a reference), so a
// component that writes configured fields checks each one against what it writes before it writes.

#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/FieldTypes.h"

#include <cstdint>

namespace Events {

// A number of 1 to 8 bytes: such a field reads the low bytes of a 64-bit value.
inline bool FieldTakesNumber(IEventBus* bus, std::uint16_t fieldId) {
  const _FIELD_DATA* record = bus != nullptr ? bus->GetFieldData(fieldId) : nullptr;
  if (record == nullptr || ClassifyFieldType(record->FieldType) != FieldKind::Scalar) return false;
  const std::uint32_t size = bus->GetBaseFieldTypeSize(record->FieldType);
  return size >= 1 && size <= 8;
}

// A field the bus knows, of kind `kind`.
inline bool FieldIsOfKind(IEventBus* bus, std::uint16_t fieldId, FieldKind kind) {
  const _FIELD_DATA* record = bus != nullptr ? bus->GetFieldData(fieldId) : nullptr;
  return record != nullptr && ClassifyFieldType(record->FieldType) == kind;
}

// A field that takes raw bytes (a counted string, a sized buffer or a number of exactly that many
// bytes), never a reference.
inline bool FieldTakesRawBytes(IEventBus* bus, std::uint16_t fieldId) {
  return FieldIsOfKind(bus, fieldId, FieldKind::String) || FieldIsOfKind(bus, fieldId, FieldKind::SizedBuffer) ||
         FieldTakesNumber(bus, fieldId);
}

// Two fields the bus knows whose values are held alike, so the value of one may be written into the other.
inline bool FieldsHeldAlike(IEventBus* bus, std::uint16_t a, std::uint16_t b) {
  const _FIELD_DATA* first = bus != nullptr ? bus->GetFieldData(a) : nullptr;
  const _FIELD_DATA* second = bus != nullptr ? bus->GetFieldData(b) : nullptr;
  if (first == nullptr || second == nullptr) return false;
  const FieldKind kind = ClassifyFieldType(first->FieldType);
  if (kind != ClassifyFieldType(second->FieldType)) return false;
  if (kind == FieldKind::Reference || kind == FieldKind::UnsupportedReference) {
    return first->FieldType == second->FieldType;
  }
  return bus->GetBaseFieldTypeSize(first->FieldType) == bus->GetBaseFieldTypeSize(second->FieldType);
}

}  // namespace Events

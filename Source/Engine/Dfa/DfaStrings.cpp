#include "Source/Engine/Dfa/DfaStrings.h"

#include <cstring>

#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Source/Core/Strings/UnicodeString.h"

namespace Dfa {

namespace {

// Room for the decimal text of any 64-bit value.
constexpr std::size_t kDecimalUnits = 20;

NTSTATUS RenderInteger(const void* value, std::uint32_t width, UNICODE_STRING** out) {
  std::uint64_t number = 0;
  std::memcpy(&number, value, width);  // little-endian, zero-extended
  UNICODE_STRING* text = AllocateUnicodeString(kDecimalUnits, PagedPool);
  if (text == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = width == 8 ? RtlInt64ToUnicodeString(number, 10, text)
                                     : RtlIntegerToUnicodeString(static_cast<std::uint32_t>(number), 10, text);
  if (!NT_SUCCESS(status)) {
    FreePool(text);
    return status;
  }
  *out = text;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ProcessStrings(_EVENTBUS_CONTEXT* context, IEvent* event, const _SIZED_BUFFER** inputs, _SIZED_BUFFER* scratch,
                        UNICODE_STRING** made, const std::uint16_t* fieldIds, std::uint32_t fieldCount,
                        std::uint32_t maximum) {
  for (std::uint32_t i = 0; i < maximum; ++i) {
    inputs[i] = nullptr;
    made[i] = nullptr;
  }
  if (fieldCount > maximum || context == nullptr || context->Bus == nullptr || event == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  IEventBus* bus = context->Bus;
  for (std::uint32_t i = 0; i < fieldCount; ++i) {
    const _FIELD_DATA* record = bus->GetFieldData(fieldIds[i]);
    if (record == nullptr) return kStatusFieldUnusable;
    const void* value = event->GetFieldPointer(fieldIds[i]);
    if (value == nullptr) return kStatusFieldMissing;
    const std::uint16_t type = record->FieldType;
    switch (Events::ClassifyFieldType(type)) {
      case Events::FieldKind::String: {
        const auto* string = static_cast<const UNICODE_STRING*>(value);
        scratch[i] = _SIZED_BUFFER{string->Length, reinterpret_cast<std::uint8_t*>(string->Buffer)};
        inputs[i] = &scratch[i];
        break;
      }
      case Events::FieldKind::SizedBuffer:
        inputs[i] = static_cast<const _SIZED_BUFFER*>(value);
        break;
      case Events::FieldKind::Scalar: {
        const std::uint32_t width = bus->GetBaseFieldTypeSize(type);
        if (width != 1 && width != 2 && width != 4 && width != 8) return kStatusFieldUnusable;
        const NTSTATUS status = RenderInteger(value, width, &made[i]);
        if (!NT_SUCCESS(status)) return status;
        scratch[i] = _SIZED_BUFFER{made[i]->Length, reinterpret_cast<std::uint8_t*>(made[i]->Buffer)};
        inputs[i] = &scratch[i];
        break;
      }
      default:
        return kStatusFieldUnusable;
    }
  }
  return STATUS_SUCCESS;
}

void FreeProcessedStrings(UNICODE_STRING** made, std::uint32_t fieldCount) {
  for (std::uint32_t i = 0; i < fieldCount; ++i) {
    FreePool(made[i]);
    made[i] = nullptr;
  }
}

}  // namespace Dfa

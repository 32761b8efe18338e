#pragma once
// Builds events of the generated manifest's types with a value in every field the type lists, for round
// trips and for the packaged-event seed corpus.

#include <cstdint>
#include <string>
#include <vector>

#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace EventsTest {

// Sets every listed field that the populator can store (references stay absent) with values derived from
// the field id and `seed`; strings are `textUnits` code units long. Returns the completion status.
inline NTSTATUS BuildSampleEvent(IEventBus* bus, _QV_EVENT_TYPE type, std::uint32_t seed, std::size_t textUnits,
                                 IEvent** event) {
  *event = nullptr;
  IPopulateEvent* populator = nullptr;
  NTSTATUS status = Events::PopulateEvent::CreatePopulator(bus->GetConfigurationContext(), &populator);
  if (!NT_SUCCESS(status)) return status;
  status = populator->SetEventType(type, bus);
  std::uint16_t count = 0;
  const _EVENT_FIELD_DATA* fields = nullptr;
  if (NT_SUCCESS(status)) status = bus->GetEventFieldData(type, &count, &fields);
  for (std::uint16_t i = 0; NT_SUCCESS(status) && i < count; ++i) {
    const std::uint16_t id = fields[i].FieldId;
    const _FIELD_DATA* record = bus->GetFieldData(id);
    if (record == nullptr) continue;
    switch (Events::ClassifyFieldType(record->FieldType)) {
      case Events::FieldKind::String: {
        std::u16string text;
        for (std::size_t n = 0; n < textUnits; ++n) text.push_back(static_cast<char16_t>(u'a' + (id + seed + n) % 26));
        status = populator->SetFieldDataRaw(id, text.data(), static_cast<std::uint32_t>(text.size() * 2));
        break;
      }
      case Events::FieldKind::SizedBuffer: {
        std::vector<std::uint8_t> bytes(16);
        for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<std::uint8_t>(id * 7 + seed + n);
        status = populator->SetFieldDataRaw(id, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        break;
      }
      case Events::FieldKind::Scalar: {
        const std::uint64_t value = 0x0102030405060708ull * (id + seed + 1);
        if (bus->GetBaseFieldTypeSize(record->FieldType) != 0) status = populator->SetFieldData(id, &value);
        break;
      }
      default:
        break;
    }
  }
  if (NT_SUCCESS(status)) status = populator->EventCompleted(event);
  populator->Release();
  return status;
}

}  // namespace EventsTest

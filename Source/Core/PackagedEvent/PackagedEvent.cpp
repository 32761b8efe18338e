#include "Source/Core/PackagedEvent/PackagedEvent.h"

#include <cstring>

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Events/PopulateEventTyped.h"
#include "Source/Core/Memory/Pool.h"

namespace {

constexpr std::uint32_t kPackageTag = PoolTag("QVpk");
constexpr std::uint32_t kPackedListTag = PoolTag("QVpl");
// Fields gathered on the stack before the field list spills to the pool.
constexpr std::uint16_t kInlineFields = 64;

using ConfigurationManager::ReadField;

template <typename T>
std::uint8_t* WriteLe(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof(T));
  return at + sizeof(T);
}

// A field chosen by the first pass; the second pass writes exactly these, so a field that another
// thread adds in between cannot outgrow the buffer.
struct PackedField {
  std::uint16_t fieldId;
  std::uint16_t type;
  Events::FieldKind kind;
  std::uint32_t length;  // L
  const void* value;
};

NTSTATUS Malformed() { return STATUS_INVALID_PARAMETER; }

// The bus's stored size of each type word, asked about once per word within one call: an event's
// fields share a handful of type words, and the answer depends on the word alone. A small table indexed
// by the word's bits answers in one probe; two words that share an entry take turns in it.
class TypeSizes {
 public:
  explicit TypeSizes(IEventBus* bus) : bus_(bus) {}
  std::uint32_t Of(std::uint16_t type) {
    const unsigned entry = (type ^ type >> 8) % kEntries;
    const std::uint32_t key = kFilled | type;
    if (keys_[entry] == key) return sizes_[entry];
    const std::uint32_t size = bus_->GetBaseFieldTypeSize(type);
    keys_[entry] = key;
    sizes_[entry] = size;
    return size;
  }

 private:
  static constexpr unsigned kEntries = 16;
  // A key is the word with this bit above it, so an empty entry (0) matches no word.
  static constexpr std::uint32_t kFilled = 0x10000;
  IEventBus* bus_;
  std::uint32_t keys_[kEntries] = {};
  std::uint32_t sizes_[kEntries];
};

}  // namespace

NTSTATUS PackageEvent(IEventBus* bus, IEvent* event, _PACKAGED_EVENT** buffer, std::uint32_t* size) {
  if (bus == nullptr || event == nullptr || buffer == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
  *buffer = nullptr;
  *size = 0;
  const _QV_EVENT_TYPE type = event->GetEventType();
  std::uint16_t count = 0;
  const _EVENT_FIELD_DATA* fields = nullptr;
  NTSTATUS status = bus->GetEventFieldData(type, &count, &fields);
  if (!NT_SUCCESS(status)) return status;

  PackedField inlineFields[kInlineFields];
  PackedField* packed = inlineFields;
  if (count > kInlineFields) {
    packed = static_cast<PackedField*>(AllocatePool(PagedPool, sizeof(PackedField) * count, kPackedListTag));
    if (packed == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }

  // An event the populator built is read without a virtual call per field.
  Events::PopulateEvent* const populated = dynamic_cast<Events::PopulateEvent*>(event);
  TypeSizes sizes(bus);
  std::uint64_t total = kPackagedEventHeadBytes;
  std::uint16_t kept = 0;
  for (std::uint16_t i = 0; i < count && NT_SUCCESS(status); ++i) {
    const std::uint16_t fieldId = fields[i].FieldId;
    const _FIELD_DATA* record = bus->GetFieldData(fieldId);
    if (record == nullptr) continue;
    const void* value = populated != nullptr ? populated->FieldValue(fieldId) : event->GetFieldPointer(fieldId);
    if (value == nullptr) continue;
    PackedField field{fieldId, record->FieldType, Events::ClassifyFieldType(record->FieldType), 0, value};
    switch (field.kind) {
      case Events::FieldKind::String:
        field.length = std::uint32_t{static_cast<const UNICODE_STRING*>(value)->Length} + sizeof(std::uint16_t);
        break;
      case Events::FieldKind::SizedBuffer: {
        const std::uint64_t length = std::uint64_t{static_cast<const _SIZED_BUFFER*>(value)->Length} + 4;
        field.length =
            length > kPackagedEventMaxBytes ? kPackagedEventMaxBytes + 1 : static_cast<std::uint32_t>(length);
        break;
      }
      case Events::FieldKind::Scalar:
        field.length = sizes.Of(field.type);
        // A stored scalar holds at most 8 bytes; a larger size would read past it.
        if (field.length == 0 || field.length > Events::kMaxScalarBytes) continue;
        break;
      case Events::FieldKind::Reference:
      case Events::FieldKind::UnsupportedReference:
        continue;
    }
    total += kPackagedRecordHeadBytes + field.length;
    if (total > kPackagedEventMaxBytes) {
      status = STATUS_INVALID_BUFFER_SIZE;
      break;
    }
    packed[kept++] = field;
  }

  if (NT_SUCCESS(status)) {
    auto* bytes = static_cast<std::uint8_t*>(AllocatePool(NonPagedPool, total, kPackageTag));
    if (bytes == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      std::uint8_t* at = WriteLe<std::uint32_t>(bytes, type);
      at = WriteLe<std::uint16_t>(at, kept);
      at = WriteLe<std::uint16_t>(at, 0);
      for (std::uint16_t i = 0; i < kept; ++i) {
        const PackedField& field = packed[i];
        at = WriteLe<std::uint16_t>(at, field.fieldId);
        at = WriteLe<std::uint16_t>(at, field.type);
        at = WriteLe<std::uint32_t>(at, 0);
        at = WriteLe<std::uint64_t>(at, field.length);
        if (field.kind == Events::FieldKind::String) {
          const auto* string = static_cast<const UNICODE_STRING*>(field.value);
          at = WriteLe<std::uint16_t>(at, string->Length);
          Events::CopyValueBytes(at, string->Buffer, string->Length);
          at += string->Length;
        } else if (field.kind == Events::FieldKind::SizedBuffer) {
          const auto* sized = static_cast<const _SIZED_BUFFER*>(field.value);
          at = WriteLe<std::uint32_t>(at, sized->Length);
          Events::CopyValueBytes(at, sized->Buffer, sized->Length);
          at += sized->Length;
        } else {
          Events::CopyScalar(at, field.value, field.length);
          at += field.length;
        }
      }
      *buffer = reinterpret_cast<_PACKAGED_EVENT*>(bytes);
      *size = static_cast<std::uint32_t>(total);
    }
  }
  if (packed != inlineFields) FreePool(packed, kPackedListTag);
  return status;
}

void PackageEventFree(_PACKAGED_EVENT* buffer) { FreePool(buffer, kPackageTag); }

namespace {

// Hands one record's value to the populator after checking it against the buffer and the manifest.
// The populator is given the type word and size looked up here, so it does not ask the bus again.
NTSTATUS UnpackageRecord(IEventBus* bus, TypeSizes& sizes, Events::PopulateEvent* populator, std::uint16_t fieldId,
                         std::uint16_t type, const std::uint8_t* value, std::uint64_t length) {
  const _FIELD_DATA* record = bus->GetFieldData(fieldId);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  if (record->FieldType != type) return Malformed();
  const std::uint32_t size = sizes.Of(type);
  switch (Events::ClassifyFieldType(type)) {
    case Events::FieldKind::String: {
      if (length < sizeof(std::uint16_t)) return Malformed();
      const auto bytes = ReadField<std::uint16_t>(value, 0);
      if (bytes != length - sizeof(std::uint16_t)) return Malformed();
      if ((bytes & 1) != 0) return STATUS_QV_ODD_STRING_LENGTH;
      // The populator copies the characters; the descriptor only borrows them.
      UNICODE_STRING string{
          bytes, bytes,
          bytes == 0 ? nullptr : reinterpret_cast<char16_t*>(const_cast<std::uint8_t*>(value + sizeof(bytes)))};
      return populator->SetFieldDataOfType(fieldId, type, size, &string);
    }
    case Events::FieldKind::SizedBuffer: {
      if (length < sizeof(std::uint32_t)) return Malformed();
      const auto bytes = ReadField<std::uint32_t>(value, 0);
      if (bytes != length - sizeof(std::uint32_t)) return Malformed();
      _SIZED_BUFFER sized{bytes, bytes == 0 ? nullptr : const_cast<std::uint8_t*>(value + sizeof(bytes))};
      return populator->SetFieldDataOfType(fieldId, type, size, &sized);
    }
    case Events::FieldKind::Reference:
    case Events::FieldKind::UnsupportedReference:
      return STATUS_NOT_IMPLEMENTED;
    case Events::FieldKind::Scalar:
      if (length != size) return Malformed();
      return populator->SetFieldDataOfType(fieldId, type, size, value);
  }
  return Malformed();
}

NTSTATUS UnpackageInto(IEventBus* bus, Events::PopulateEvent* populator, const std::uint8_t* bytes, std::uint32_t size,
                       IEvent** event) {
  // Every copied value fits in the package's own size: each string copy is its record's value part
  // (count + characters, the count's two bytes becoming the terminator) and each buffer copy is smaller,
  // and every record head (16 bytes) covers the alignment of the copy that follows.
  NTSTATUS status = populator->SetEventTypeWithRoom(ReadField<std::uint32_t>(bytes, 0), bus, size);
  if (!NT_SUCCESS(status)) return status;
  TypeSizes sizes(bus);
  const auto count = ReadField<std::uint16_t>(bytes, 4);
  std::uint32_t offset = kPackagedEventHeadBytes;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (size - offset < kPackagedRecordHeadBytes) return Malformed();
    const std::uint8_t* at = bytes + offset;
    const auto fieldId = ReadField<std::uint16_t>(at, 0);
    const auto type = ReadField<std::uint16_t>(at, 2);
    const auto length = ReadField<std::uint64_t>(at, 8);
    if (length > size - offset - kPackagedRecordHeadBytes) return Malformed();
    status = UnpackageRecord(bus, sizes, populator, fieldId, type, at + kPackagedRecordHeadBytes, length);
    if (!NT_SUCCESS(status)) return status;
    offset += kPackagedRecordHeadBytes + static_cast<std::uint32_t>(length);
  }
  // Bytes beyond the counted records are not part of any event.
  if (offset != size) return Malformed();
  return populator->EventCompleted(event);
}

}  // namespace

NTSTATUS UnpackageEvent(IEventBus* bus, const void* buffer, std::uint32_t size, IEvent** event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = nullptr;
  if (bus == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (size < kPackagedEventHeadBytes || size > kPackagedEventMaxBytes) return STATUS_INVALID_BUFFER_SIZE;
  Events::PopulateEvent* populator = Events::PopulateEvent::New(bus->GetConfigurationContext());
  if (populator == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = UnpackageInto(bus, populator, static_cast<const std::uint8_t*>(buffer), size, event);
  // The completed event keeps the reference EventCompleted handed out; a failure leaves none.
  populator->Release();
  return status;
}

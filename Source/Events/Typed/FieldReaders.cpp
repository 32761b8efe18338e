#include "Source/Events/Typed/FieldReaders.h"

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/ObjectUtils/UuidBridge.h"
#include "Source/Core/ObjectUtils/WideString.h"
#include "Source/Core/Tags/ITagCollection.h"

namespace TypedFields {

std::optional<std::string> ReadString(IEvent* event, std::uint16_t fieldId) {
  const auto* string = StoredField<UNICODE_STRING>(event, fieldId);
  if (string == nullptr) return std::nullopt;
  return WideString::stringWithUnicodeString(*string);
}

std::optional<std::vector<std::uint8_t>> ReadData(IEvent* event, std::uint16_t fieldId) {
  const auto* buffer = StoredField<_SIZED_BUFFER>(event, fieldId);
  if (buffer == nullptr) return std::nullopt;
  if (buffer->Length == 0) return std::vector<std::uint8_t>{};
  if (buffer->Buffer == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(buffer->Buffer, buffer->Buffer + buffer->Length);
}

std::optional<UuidBytes> ReadUuid(IEvent* event, std::uint16_t fieldId) {
  const auto* buffer = StoredField<_SIZED_BUFFER>(event, fieldId);
  // Fewer than 16 bytes would be read past their end.
  if (buffer == nullptr || buffer->Buffer == nullptr || buffer->Length < sizeof(UuidBytes)) return std::nullopt;
  return UuidBridge::uuidWithWindowsGUIDBytes(buffer->Buffer);
}

std::shared_ptr<QVTagNumberSet> ReadTags(IEvent* event, std::uint16_t fieldId) {
  auto* const* collection = StoredField<Tags::ITagCollection*>(event, fieldId);
  if (collection == nullptr) return nullptr;
  return QVTagNumberSet::setWithTagCollection(*collection);
}

}  // namespace TypedFields

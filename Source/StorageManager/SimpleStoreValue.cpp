#include "Source/StorageManager/SimpleStoreValue.h"

#include <cstring>
#include <optional>
#include <string>

#include "Source/Core/ObjectUtils/WideString.h"
#include "Source/StorageManager/SimpleStore.h"

namespace Utils {
namespace {

std::optional<std::string> KeyText(const UNICODE_STRING* key) {
  if (key == nullptr || (key->Length != 0 && key->Buffer == nullptr)) return std::nullopt;
  return WideString::stringWithUnicodeString(*key);
}

// A missing key or store, or an error without a code.
bool IsNotFound(const NSError& error) {
  return error.code == 0 ||
         (error.domain == NSCocoaErrorDomain && error.code == SimpleStore::kFileReadNoSuchFileError) ||
         (error.domain == SimpleStore::storeErrorDomain() && error.code == SimpleStore::notFound);
}

}  // namespace

NTSTATUS GetSimpleStoreValue(const UNICODE_STRING* key, void* buffer, std::uint32_t* size) {
  const std::optional<std::string> name = KeyText(key);
  if (!name || size == nullptr) return STATUS_INVALID_PARAMETER;
  const auto data = SimpleStore::shared()->getDataFor(*name);
  if (!data) {
    if (IsNotFound(data.error())) return STATUS_NOT_FOUND;
    if (data.error().domain == SimpleStore::storeErrorDomain() && data.error().code == SimpleStore::wrongType) {
      return kStatusStoreWrongType;
    }
    return STATUS_UNSUCCESSFUL;
  }
  if (data->size() > UINT32_MAX) return STATUS_UNSUCCESSFUL;
  const std::uint32_t room = *size;
  *size = static_cast<std::uint32_t>(data->size());
  if (buffer == nullptr) return STATUS_SUCCESS;
  if (room < data->size()) return STATUS_BUFFER_TOO_SMALL;
  if (!data->empty()) std::memcpy(buffer, data->data(), data->size());
  return STATUS_SUCCESS;
}

NTSTATUS SetSimpleStoreValue(const UNICODE_STRING* key, const void* data, std::uint32_t length) {
  const std::optional<std::string> name = KeyText(key);
  if (!name || data == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const auto stored = SimpleStore::shared()->setData({bytes, length}, *name);
  if (stored) return STATUS_SUCCESS;
  return IsNotFound(stored.error()) ? STATUS_NOT_FOUND : STATUS_UNSUCCESSFUL;
}

}  // namespace Utils

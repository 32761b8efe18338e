#include "Source/Core/ObjectUtils/UuidBridge.h"

#include "Source/Core/Identifiers/Guid.h"

#include <cstring>

namespace UuidBridge {

UuidBytes uuidWithWindowsGUIDBytes(const std::uint8_t* guidBytes) {
  UuidBytes uuid{};
  QvUuidToGuid(guidBytes, uuid.data());
  return uuid;
}

GUID windowsGUID(const UuidBytes& uuid) {
  std::uint8_t bytes[16];
  QvUuidToGuid(uuid.data(), bytes);
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

}  // namespace UuidBridge

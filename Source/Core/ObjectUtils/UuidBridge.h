#pragma once
// UUID values of the object layer from and to GUID bytes (Windows byte order).

#include "NtCompat/Guid.h"

#include <cstdint>

namespace UuidBridge {

// A UUID value from 16 GUID bytes.
UuidBytes uuidWithWindowsGUIDBytes(const std::uint8_t* guidBytes);
// The UUID's bytes as a GUID.
GUID windowsGUID(const UuidBytes& uuid);

}  // namespace UuidBridge

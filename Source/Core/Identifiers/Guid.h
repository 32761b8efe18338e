#pragma once
// GUIDs (Windows byte order) and platform UUIDs (RFC 4122 byte order), their braced lower-case text
// form and their ordering.

#include "Source/Core/Containers/GenericCompare.h"

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstdint>

// Byte-swaps the first three fields and copies the last 8 bytes; the same call converts either way.
// `source` and `target` may be the same 16 bytes.
void QvUuidToGuid(const std::uint8_t* source, std::uint8_t* target);
// A new random (version 4) UUID from the system's random source, stored as generated.
NTSTATUS QvCreateUuid(std::uint8_t* uuid);

// Appends "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (lower case) and a NUL; the target needs at least
// 78 bytes of capacity (STATUS_INVALID_PARAMETER otherwise).
NTSTATUS TranslateGuidToUnicodeString(const GUID* guid, UNICODE_STRING* string);
// The same text into `string`: with `allocate` a 78-byte buffer (freed with RtlFreeUnicodeString),
// without it the target needs 78 bytes of capacity (STATUS_BUFFER_TOO_SMALL otherwise).
NTSTATUS RtlStringFromGUIDEx(const GUID* guid, UNICODE_STRING* string, bool allocate);
NTSTATUS RtlStringFromGUID(const GUID* guid, UNICODE_STRING* string);
// Parses exactly the braced form (hexadecimal digits of either case); anything else
// STATUS_INVALID_PARAMETER.
NTSTATUS RtlGUIDFromString(const UNICODE_STRING* string, GUID* guid);

// Byte-wise from the last byte (index 15) down to the first.
RTL_GENERIC_COMPARE_RESULTS CompareGuids(const GUID* a, const GUID* b);

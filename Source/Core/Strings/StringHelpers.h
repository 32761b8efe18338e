#pragma once
// The core's own helpers around counted strings: one-block allocation, concatenation, conversion from
// and to UTF-8, byte widening and substring search.
//
// Two allocation forms: the one-block form (header and buffer in one pool block, freed with FreePool)
// and the separate-buffer form (only the buffer is allocated, freed with RtlFreeUnicodeString).

#include "Source/Core/Containers/GenericCompare.h"
#include "Source/Core/Memory/Pool.h"

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstddef>
#include <cstdint>

// One-block string with room for `units` units (below 0x8000, else null) and Length 0.
UNICODE_STRING* AllocateUnicodeString(std::size_t units, POOL_TYPE poolType);
UNICODE_STRING* AllocateUnicodeStringWithTag(std::size_t units, POOL_TYPE poolType, std::uint32_t tag);
// New one-block a + b, NUL-terminated. A combined length above 0xFFFD bytes: STATUS_INTEGER_OVERFLOW.
NTSTATUS ConcatenateUnicodeStrings(const UNICODE_STRING* a, const UNICODE_STRING* b, POOL_TYPE poolType,
                                   UNICODE_STRING** result);

// One-block 8-bit string of `size` bytes of capacity (at most 0xFFFF, else null); freed with
// FreeAnsiString.
STRING* AllocateAnsiString(std::size_t size, POOL_TYPE poolType);
void FreeAnsiString(STRING* string);
// Separate-buffer copy of the source's Length bytes (no NUL); freed with FreeDuplicateAnsiString.
NTSTATUS DuplicateAnsiString(STRING* target, const STRING* source, POOL_TYPE poolType);
void FreeDuplicateAnsiString(STRING* string);

// UTF-8 (up to a NUL byte) to a new NUL-terminated string: one-block form, freed with FreePool. A
// result above 0xFFFF bytes (with its NUL) gives STATUS_INTEGER_OVERFLOW.
NTSTATUS ConvertUTF8ToUnicodeString(UNICODE_STRING** result, const char* bytes, std::size_t length);
// The same into the separate-buffer form of `string`.
NTSTATUS UTF8StringToUnicodeString(UNICODE_STRING* string, const char* bytes, std::size_t length);
NTSTATUS CStringToUnicodeString(UNICODE_STRING* string, const char* bytes, std::size_t length);
// New NUL-terminated UTF-8 text freed with FreePool; `length` (may be null) excludes the NUL.
NTSTATUS UnicodeStringToUTF8String(char** text, std::size_t* length, const UNICODE_STRING* string);

// Widen each byte to one unit (no decoding), NUL-terminated. More than 32765 bytes:
// STATUS_BUFFER_OVERFLOW; without `allocate` a target too small: STATUS_BUFFER_TOO_SMALL. With
// `allocate` the buffer is freed with RtlFreeUnicodeString.
NTSTATUS SizedBufferToUnicodeString(UNICODE_STRING* string, const _SIZED_BUFFER* buffer, bool allocate);
NTSTATUS AsciiStringToUnicodeString(UNICODE_STRING* string, const STRING* source, bool allocate);

// TRUE when `part` occurs in `string` (ASCII case ignored); an empty part always occurs.
bool FindSubString(const UNICODE_STRING* string, const UNICODE_STRING* part);
// The text after `startMarker` up to `endMarker` (or to the end without one), as a new NUL-terminated
// string in the separate-buffer form. Markers are found ignoring ASCII case.
NTSTATUS FindAndExtractSubString(const UNICODE_STRING* string, const UNICODE_STRING* startMarker,
                                 const UNICODE_STRING* endMarker, UNICODE_STRING* result);

// Case-sensitive comparison in generic-table terms.
RTL_GENERIC_COMPARE_RESULTS CompareStrings(const UNICODE_STRING* a, const UNICODE_STRING* b);

#pragma once
// Fixed text forms written into counted UTF-16 strings: IP addresses, byte buffers, little-endian
// integers, channel versions and channel file names, and the lengths of the GUID and buffer texts.

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstdint>

// "%u.%u.%u.%u" from the most significant byte down; the target needs 32 bytes of capacity.
NTSTATUS QvIpv4AddressToUnicodeString(std::uint32_t address, UNICODE_STRING* string);
// Text of a 16-byte IPv6 address; the target needs 92 bytes of capacity.
NTSTATUS QvIpv6AddressToUnicodeString(const _SIZED_BUFFER* address, UNICODE_STRING* string);

// Appends "0A:FF"-style upper-case pairs; needs 6 bytes of room per input byte.
NTSTATUS TranslateBufferToUnicodeString(const std::uint8_t* bytes, std::uint32_t length, UNICODE_STRING* string);
// Appends the `count` bytes from the last to the first as lower-case pairs (a little-endian integer
// printed most significant digit first).
NTSTATUS AddIntegerToUnicodeString(const std::uint8_t* bytes, std::uint32_t count, UNICODE_STRING* string);
// Appends exactly `digits` decimal digits, zero-padded (the value modulo 10^digits).
NTSTATUS AddDecimalIntegerToUnicodeString(std::uint64_t value, std::uint32_t digits, UNICODE_STRING* string);
NTSTATUS AddCHARToUnicodeString(std::uint8_t byte, UNICODE_STRING* string);
char16_t ConvertNibbleToWideCharacter(std::uint8_t nibble, bool upper);

// "{aaaaaaaa-bbbbbbbb}" in lower-case hexadecimal, NUL-terminated; needs 40 bytes of capacity.
NTSTATUS TranslateChannelVersionsToUnicodeString(std::uint32_t a, std::uint32_t b, UNICODE_STRING* string);
// "C-aaaaaaaa-bbbbbbbb-cccccccc.sys" in decimal, NUL-terminated; needs 66 bytes of capacity. A number
// of more than eight digits gives STATUS_UNSUCCESSFUL rather than a name of another length.
NTSTATUS TranslateChannelRecordToUnicodeString(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                               UNICODE_STRING* string);

std::uint32_t GetStringLengthForGuid();
std::uint32_t GetStringLengthForGuidWithNull();
std::uint32_t GetStringLengthForBuffer(std::uint32_t length);
std::uint32_t GetStringLengthForBufferWithNull(std::uint32_t length);

#pragma once
// Operations on counted UTF-16 strings under their NT names. Case folding knows only the ASCII
// letters; memory comes from the pool. Comparisons give the difference of the first differing units,
// or of the lengths.

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstdint>

// Largest byte length RtlInitUnicodeString gives a string.
constexpr std::uint16_t QV_MAX_INIT_UNICODE_BYTES = 0xFFFC;

// RtlDuplicateUnicodeString flags.
constexpr std::uint32_t RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE = 1;
constexpr std::uint32_t RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING = 2;

void RtlInitUnicodeString(UNICODE_STRING* string, const char16_t* source);
NTSTATUS RtlInitUnicodeStringEx(UNICODE_STRING* string, const char16_t* source);
void RtlCopyUnicodeString(UNICODE_STRING* target, const UNICODE_STRING* source);
NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* target, const char16_t* source);
NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* target, const UNICODE_STRING* source);
// Frees a separately allocated buffer (not the one-block form) and clears Length and Buffer.
void RtlFreeUnicodeString(UNICODE_STRING* string);
NTSTATUS RtlDuplicateUnicodeString(std::uint32_t flags, const UNICODE_STRING* source, UNICODE_STRING* target);
NTSTATUS RtlValidateUnicodeString(std::uint32_t flags, const UNICODE_STRING* string);

char16_t RtlUpcaseUnicodeChar(char16_t unit);
char16_t RtlDowncaseUnicodeChar(char16_t unit);
std::int32_t RtlCompareUnicodeStrings(const char16_t* a, std::size_t unitsA, const char16_t* b, std::size_t unitsB,
                                      bool caseInsensitive);
std::int32_t RtlCompareUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive);
bool RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive);
bool RtlPrefixUnicodeString(const UNICODE_STRING* prefix, const UNICODE_STRING* string, bool caseInsensitive);

// Integer text: base 0 or 10 decimal, 16 upper-case hexadecimal.
NTSTATUS RtlIntegerToUnicodeString(std::uint32_t value, std::uint32_t base, UNICODE_STRING* string);
NTSTATUS RtlInt64ToUnicodeString(std::uint64_t value, std::uint32_t base, UNICODE_STRING* string);
// Skips leading units up to space, reads one sign, then the digits of the base (base 0 takes a
// "0x", "0o" or "0b" prefix); stops at the first unit that is not a digit. No overflow check.
NTSTATUS RtlUnicodeStringToInteger(const UNICODE_STRING* string, std::uint32_t base, std::uint32_t* value);

// UTF-8 result. With `allocate` the buffer (freed with RtlFreeAnsiString) is sized by a counting pass,
// so text outside ASCII is never cut; without it a short target is filled with the whole code points
// that fit and STATUS_BUFFER_OVERFLOW is returned.
NTSTATUS RtlUnicodeStringToAnsiString(STRING* target, const UNICODE_STRING* source, bool allocate);
std::uint32_t RtlxUnicodeStringToAnsiSize(const UNICODE_STRING* string);

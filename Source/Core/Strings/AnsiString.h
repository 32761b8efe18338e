#pragma once
// Counted 8-bit (UTF-8) strings under their NT names. Case folding maps a to z onto A to Z and the
// byte 0x7F onto 0; no other byte changes.

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstdint>

void RtlInitAnsiString(STRING* string, const char* source);
// Frees a separately allocated buffer and clears the string.
void RtlFreeAnsiString(STRING* string);
// Copies as much as fits; adds no NUL. A null source empties the target.
void RtlCopyString(STRING* target, const STRING* source);
NTSTATUS RtlAppendStringToString(STRING* target, const STRING* source);
char RtlUpperChar(char c);
std::int32_t RtlCompareString(const STRING* a, const STRING* b, bool caseInsensitive);
bool RtlEqualString(const STRING* a, const STRING* b, bool caseInsensitive);
// UTF-8 of at most 32766 bytes. With `allocate` the buffer is freed with RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* target, const STRING* source, bool allocate);

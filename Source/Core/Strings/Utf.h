#pragma once
// Strict conversion between UTF-8 and UTF-16 code units, the one routine behind every text conversion
// of the core. Malformed input (lone surrogates, overlong forms, encoded surrogates, values above
// U+10FFFF, cut-short sequences) fails the whole conversion; a target is never written past its size.

#include "NtCompat/Status.h"

#include <cstddef>

// UTF-16 to UTF-8 over `units` code units. With a null `target` only the needed byte count is
// computed. Returns STATUS_SUCCESS, STATUS_UNSUCCESSFUL (a lone surrogate) or STATUS_BUFFER_TOO_SMALL
// (the next code point does not fit); `written` receives the bytes produced (or needed), which on
// STATUS_BUFFER_TOO_SMALL are the complete code points that fitted.
NTSTATUS QvUtf16ToUtf8(const char16_t* source, std::size_t units, char* target, std::size_t targetBytes,
                       std::size_t* written);

// UTF-8 to UTF-16 over `bytes` bytes; a NUL byte ends the input. With a null `target` only the needed
// unit count is computed. Returns STATUS_SUCCESS, STATUS_UNSUCCESSFUL (malformed input) or
// STATUS_BUFFER_TOO_SMALL; `written` receives the units produced (or needed), complete code points only.
NTSTATUS QvUtf8ToUtf16(const char* source, std::size_t bytes, char16_t* target, std::size_t targetUnits,
                       std::size_t* written);

// Rtl names. Sizes and counts are in bytes; a NUL is added after the result when room remains (it is
// not counted).
NTSTATUS RtlUTF8ToUnicodeN(char16_t* target, unsigned long targetBytes, unsigned long* resultBytes, const char* source,
                           unsigned long sourceBytes);
NTSTATUS RtlUnicodeToUTF8N(char* target, unsigned long targetBytes, unsigned long* resultBytes, const char16_t* source,
                           unsigned long sourceBytes);
NTSTATUS RtlMultiByteToUnicodeN(char16_t* target, unsigned long targetBytes, unsigned long* resultBytes,
                                const char* source, unsigned long sourceBytes);
NTSTATUS RtlUnicodeToMultiByteN(char* target, unsigned long targetBytes, unsigned long* resultBytes,
                                const char16_t* source, unsigned long sourceBytes);

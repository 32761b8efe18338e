#pragma once
// Formatted printing into counted UTF-16 strings and byte buffers. The wide format is turned into
// UTF-8 and the arguments follow the C library's rules (%s takes an 8-bit string).

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The text must be shorter than MaximumLength / 2 characters (else STATUS_BUFFER_TOO_SMALL); the rest
// of the buffer after the text is zero-filled. `remaining` (may be null) receives the unused tail of
// the buffer. No flags are defined: any other than 0 is STATUS_INVALID_PARAMETER.
NTSTATUS RtlUnicodeStringVPrintfEx(UNICODE_STRING* target, UNICODE_STRING* remaining, std::uint32_t flags,
                                   const char16_t* format, va_list arguments);
NTSTATUS RtlUnicodeStringPrintfEx(UNICODE_STRING* target, UNICODE_STRING* remaining, std::uint32_t flags,
                                  const char16_t* format, ...);
NTSTATUS RtlUnicodeStringPrintf(UNICODE_STRING* target, const char16_t* format, ...);

// C formatting into `buffer` of `size` bytes, always NUL-terminated. An encoding error gives
// STATUS_INVALID_PARAMETER with count 0 (so does a size of 0); truncation gives STATUS_BUFFER_OVERFLOW
// with count = size - 1.
NTSTATUS QvVSnprintf(std::size_t* count, char* buffer, std::size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 4, 0)));
NTSTATUS QvSnprintf(std::size_t* count, char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

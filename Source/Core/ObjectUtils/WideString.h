#pragma once
// Bridges between UTF-8 string values of the object layer and the core's counted UTF-16 strings
// (little-endian units, no byte-order mark).

#include "NtCompat/UnicodeString.h"

#include <optional>
#include <string>

namespace WideString {

// The counted string's Length bytes decoded as UTF-16; nullopt when they are not valid UTF-16.
std::optional<std::string> stringWithUnicodeString(const UNICODE_STRING& string);
// The same for the buffer form that wideString fills.
std::optional<std::string> stringWithWideString(const UNICODE_STRING& text);
// A new one-block counted string (freed with FreePool), not NUL-terminated; null without memory,
// when `string` is not valid UTF-8, or when the UTF-16 form has 32768 bytes or more.
UNICODE_STRING* unicodeString(const std::string& string);
// Fills Length and a newly allocated Buffer (freed with FreePool); MaximumLength is left as the
// caller set it. False (and `text` untouched) in the cases where unicodeString gives null.
bool wideString(const std::string& string, UNICODE_STRING* text);

}  // namespace WideString

#pragma once
// Counted strings. Lengths and capacities are in bytes. UNICODE_STRING holds UTF-16 code units in
// char16_t (the platform's wchar_t is 32 bits wide); STRING holds UTF-8 bytes. Neither needs a
// terminating zero.

#include <cstdint>

struct UNICODE_STRING {
  std::uint16_t Length;         // bytes in use
  std::uint16_t MaximumLength;  // bytes of capacity
  char16_t* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct STRING {
  std::uint16_t Length;
  std::uint16_t MaximumLength;
  char* Buffer;
};
using ANSI_STRING = STRING;
using PSTRING = STRING*;
using PCSTRING = const STRING*;

// Largest byte length a counted UTF-16 string can describe (an even number).
constexpr std::uint16_t UNICODE_STRING_MAX_BYTES = 0xFFFE;

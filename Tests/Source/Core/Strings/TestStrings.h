#pragma once
// Small helpers shared by the string, identifier and file tests.

#include "NtCompat/UnicodeString.h"

#include <string>
#include <vector>

namespace TestStrings {

// A counted view of `text` (which must outlive it), without its NUL.
inline UNICODE_STRING View(const std::u16string& text) {
  return UNICODE_STRING{static_cast<std::uint16_t>(text.size() * 2), static_cast<std::uint16_t>(text.size() * 2),
                        const_cast<char16_t*>(text.data())};
}

inline std::u16string Text(const UNICODE_STRING& s) {
  return s.Buffer == nullptr ? std::u16string() : std::u16string(s.Buffer, s.Length / 2);
}

inline std::u16string Text(const UNICODE_STRING* s) { return Text(*s); }

// A writable string with `capacity` bytes of room.
struct Target {
  explicit Target(std::size_t capacityBytes) : storage(capacityBytes / 2 + 1, u'\xAAAA') {
    string = UNICODE_STRING{0, static_cast<std::uint16_t>(capacityBytes), storage.data()};
  }
  std::u16string text() const { return Text(string); }
  std::vector<char16_t> storage;
  UNICODE_STRING string;
};

}  // namespace TestStrings

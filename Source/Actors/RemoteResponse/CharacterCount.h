#pragma once
// Counts user-perceived characters (extended grapheme clusters) of UTF-8 text: "e" followed by a
// combining accent is one, so is CR LF, so is a flag made of two regional indicators.

#include <cstdint>
#include <string_view>

// `text` must be well-formed UTF-8 (as Utf8Stream gives it).
std::int64_t CountCharacters(std::string_view text);

#include "Source/Actors/RemoteResponse/CharacterCount.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

namespace {

// \X: one extended grapheme cluster, by the Unicode rules PCRE2 carries. Compiled once, shared by every
// thread (a compiled pattern is read-only); each count has its own match data.
pcre2_code* ClusterPattern() {
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\X"), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error, &offset, nullptr);
    if (compiled == nullptr) std::abort();            // the pattern is the program's own
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // interpreted when JIT is not available
    return compiled;
  }();
  return code;
}

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::int64_t CountCharacters(std::string_view text) {
  if (IsAscii(text)) {
    // Every ASCII character stands alone, except that CR LF is one.
    std::int64_t count = static_cast<std::int64_t>(text.size());
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i - 1] == '\r' && text[i] == '\n') --count;
    }
    return count;
  }
  pcre2_code* code = ClusterPattern();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (match == nullptr) return static_cast<std::int64_t>(text.size());  // no memory: bytes bound it from above
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::int64_t count = 0;
  PCRE2_SIZE offset = 0;
  while (offset < text.size()) {
    // The text was checked as UTF-8 when it was decoded; checking it again at every offset would make
    // the count quadratic.
    const int found = pcre2_match(code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match.get());
    if (found < 0 || vector[1] <= offset) {
      ++offset;  // cannot happen for \X on valid text; never loop on the same place
    } else {
      offset = vector[1];
    }
    ++count;
  }
  return count;
}

#pragma once
// A compiled regular expression (PCRE2, UTF-8) for the report parsers: a search anywhere in a line,
// or a match of the whole line. Matching is bounded (match and depth limits), so a hostile line
// cannot make it run for long; a line that reaches a limit does not match. Safe to share between
// threads once built.

#include <optional>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

class QVMRegex {
 public:
  enum class Mode { kSearch, kWholeLine };

  // Aborts on a pattern that does not compile: the patterns are the program's own.
  QVMRegex(std::string_view pattern, Mode mode);
  ~QVMRegex();
  QVMRegex(const QVMRegex&) = delete;
  QVMRegex& operator=(const QVMRegex&) = delete;

  // The whole match and each group (empty for a group that did not take part), or none.
  std::optional<std::vector<std::string_view>> match(std::string_view text) const;
  bool matches(std::string_view text) const { return match(text).has_value(); }

 private:
  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
};

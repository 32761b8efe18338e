#include "CoreUtils/QVMRegex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Far above what any report line needs, far below what makes a match slow.
constexpr std::uint32_t kMatchLimit = 200000;
constexpr std::uint32_t kDepthLimit = 5000;

}  // namespace

QVMRegex::QVMRegex(std::string_view pattern, Mode mode) {
  std::uint32_t options = PCRE2_UTF;
  if (mode == Mode::kWholeLine) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  context_ = pcre2_match_context_create(nullptr);
  if (code_ == nullptr || context_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "QVMRegex: cannot compile \"%.*s\" at %zu: %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), static_cast<std::size_t>(offset), reinterpret_cast<const char*>(message));
    std::abort();
  }
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_depth_limit(context_, kDepthLimit);
}

QVMRegex::~QVMRegex() {
  pcre2_match_context_free(context_);
  pcre2_code_free(code_);
}

std::optional<std::vector<std::string_view>> QVMRegex::match(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  const int count =
      pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), context_);
  if (count <= 0) return std::nullopt;  // no match, a limit reached, or text that is not UTF-8
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  std::vector<std::string_view> groups;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const PCRE2_SIZE start = ovector[2 * i];
    const PCRE2_SIZE end = ovector[2 * i + 1];
    if (start == PCRE2_UNSET || end < start || end > text.size()) {
      groups.emplace_back();
    } else {
      groups.push_back(text.substr(start, end - start));
    }
  }
  return groups;
}

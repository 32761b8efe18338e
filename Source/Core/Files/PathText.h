#pragma once
// The UTF-8 form of a counted UTF-16 path, for the POSIX calls. Trailing NUL units are ignored; a NUL
// inside the path is refused, so the text the system sees is never shorter than the one checked.

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

namespace Files {

class Utf8Path {
 public:
  Utf8Path() = default;
  ~Utf8Path();
  Utf8Path(const Utf8Path&) = delete;
  Utf8Path& operator=(const Utf8Path&) = delete;

  // STATUS_INVALID_PARAMETER for a null path or one with a NUL inside; otherwise the conversion's status.
  NTSTATUS Set(const UNICODE_STRING* path);
  const char* c_str() const { return text_; }
  char* data() { return text_; }

 private:
  char* text_ = nullptr;
};

}  // namespace Files

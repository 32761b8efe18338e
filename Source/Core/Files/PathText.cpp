#include "Source/Core/Files/PathText.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/StringHelpers.h"

namespace Files {

Utf8Path::~Utf8Path() { FreePool(text_); }

NTSTATUS Utf8Path::Set(const UNICODE_STRING* path) {
  FreePool(text_);
  text_ = nullptr;
  if (path == nullptr || (path->Buffer == nullptr && path->Length != 0)) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING trimmed = *path;
  while (trimmed.Length >= 2 && trimmed.Buffer[trimmed.Length / 2 - 1] == u'\0') trimmed.Length -= 2;
  for (std::size_t i = 0; i < trimmed.Length / 2u; ++i) {
    if (trimmed.Buffer[i] == u'\0') return STATUS_INVALID_PARAMETER;
  }
  return UnicodeStringToUTF8String(&text_, nullptr, &trimmed);
}

}  // namespace Files

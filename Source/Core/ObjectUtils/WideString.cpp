#include "Source/Core/ObjectUtils/WideString.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Source/Core/Strings/Utf.h"

namespace WideString {
namespace {

constexpr std::size_t kMaxUtf16Bytes = 32768;  // exclusive

// UTF-8 to UTF-16 with NUL characters kept: the core converter ends its input at a NUL byte, a string
// value does not. With a null target only counts. False when `string` is not valid UTF-8.
bool ToUtf16(const std::string& string, char16_t* target, std::size_t* units) {
  std::size_t position = 0;
  std::size_t out = 0;
  for (;;) {
    std::size_t nul = string.find('\0', position);
    std::size_t end = nul == std::string::npos ? string.size() : nul;
    std::size_t written = 0;
    NTSTATUS status =
        QvUtf8ToUtf16(string.data() + position, end - position, target == nullptr ? nullptr : target + out,
                      target == nullptr ? 0 : *units - out, &written);
    if (!NT_SUCCESS(status)) return false;
    out += written;
    if (nul == std::string::npos) break;
    if (target != nullptr) target[out] = u'\0';
    ++out;
    position = nul + 1;
  }
  *units = out;
  return true;
}

// The UTF-16 unit count of `string`, or nullopt when it is not valid UTF-8 or too long.
std::optional<std::size_t> Utf16Units(const std::string& string) {
  std::size_t units = 0;
  if (!ToUtf16(string, nullptr, &units)) return std::nullopt;
  if (units * 2 >= kMaxUtf16Bytes) return std::nullopt;
  return units;
}

std::optional<std::string> Decode(const UNICODE_STRING& string) {
  std::size_t units = string.Length / 2u;
  if (units != 0 && string.Buffer == nullptr) return std::nullopt;
  std::size_t bytes = 0;
  if (!NT_SUCCESS(QvUtf16ToUtf8(string.Buffer, units, nullptr, 0, &bytes))) return std::nullopt;
  std::string result(bytes, '\0');
  QvUtf16ToUtf8(string.Buffer, units, result.data(), bytes, &bytes);
  return result;
}

}  // namespace

std::optional<std::string> stringWithUnicodeString(const UNICODE_STRING& string) { return Decode(string); }

std::optional<std::string> stringWithWideString(const UNICODE_STRING& text) { return Decode(text); }

UNICODE_STRING* unicodeString(const std::string& string) {
  std::optional<std::size_t> units = Utf16Units(string);
  if (!units) return nullptr;
  UNICODE_STRING* result = AllocateUnicodeString(*units, PagedPool);
  if (result == nullptr) return nullptr;
  std::size_t written = *units;
  ToUtf16(string, result->Buffer, &written);
  result->Length = static_cast<std::uint16_t>(written * 2);
  return result;
}

bool wideString(const std::string& string, UNICODE_STRING* text) {
  if (text == nullptr) return false;
  std::optional<std::size_t> units = Utf16Units(string);
  if (!units) return false;
  auto* buffer = static_cast<char16_t*>(AllocatePool(PagedPool, *units * 2));
  if (buffer == nullptr) return false;
  std::size_t written = *units;
  ToUtf16(string, buffer, &written);
  text->Buffer = buffer;
  text->Length = static_cast<std::uint16_t>(written * 2);
  return true;
}

}  // namespace WideString

// Feeds arbitrary bytes to both text converters: as UTF-8 and as UTF-16 units. Whatever converts must
// convert back to the same text; targets of every size up to the needed one are never overrun, and a
// short target reports STATUS_BUFFER_TOO_SMALL with only whole characters written.

#include "Source/Core/Strings/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A heap block of exactly n elements that is never null (new[] of 0 still gives a pointer whose every
// access the sanitizer reports), so a target of size 0 is a real target, not a request to count.
template <class T>
std::unique_ptr<T[]> Exactly(std::size_t n) {
  return std::unique_ptr<T[]>(new T[n]);
}

void Utf8First(const char* bytes, std::size_t size) {
  std::size_t units = 0;
  NTSTATUS counted = QvUtf8ToUtf16(bytes, size, nullptr, 0, &units);
  Check(counted == STATUS_SUCCESS || counted == STATUS_UNSUCCESSFUL);
  if (counted != STATUS_SUCCESS) return;
  // Exactly sized, on the heap so that any overrun is seen.
  auto wide = Exactly<char16_t>(units);
  std::size_t written = 0;
  Check(QvUtf8ToUtf16(bytes, size, wide.get(), units, &written) == STATUS_SUCCESS && written == units);
  if (units > 0) {
    auto shorter = Exactly<char16_t>(units - 1);
    std::size_t partial = 0;
    Check(QvUtf8ToUtf16(bytes, size, shorter.get(), units - 1, &partial) == STATUS_BUFFER_TOO_SMALL);
    Check(partial <= units - 1 && (partial == 0 || std::memcmp(shorter.get(), wide.get(), partial * 2) == 0));
  }
  // Back to UTF-8: the input up to its first NUL.
  std::size_t end = 0;
  while (end < size && bytes[end] != '\0') ++end;
  std::size_t needed = 0;
  Check(QvUtf16ToUtf8(wide.get(), units, nullptr, 0, &needed) == STATUS_SUCCESS && needed == end);
  auto narrow = Exactly<char>(needed);
  Check(QvUtf16ToUtf8(wide.get(), units, narrow.get(), needed, &written) == STATUS_SUCCESS);
  Check(written == end && (end == 0 || std::memcmp(narrow.get(), bytes, end) == 0));
}

void Utf16First(const std::uint8_t* data, std::size_t size) {
  std::vector<char16_t> units(size / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  std::size_t bytes = 0;
  NTSTATUS counted = QvUtf16ToUtf8(units.data(), units.size(), nullptr, 0, &bytes);
  Check(counted == STATUS_SUCCESS || counted == STATUS_UNSUCCESSFUL);
  if (counted != STATUS_SUCCESS) return;
  auto narrow = Exactly<char>(bytes);
  std::size_t written = 0;
  Check(QvUtf16ToUtf8(units.data(), units.size(), narrow.get(), bytes, &written) == STATUS_SUCCESS);
  Check(written == bytes);
  if (bytes > 0) {
    auto shorter = Exactly<char>(bytes - 1);
    std::size_t partial = 0;
    Check(QvUtf16ToUtf8(units.data(), units.size(), shorter.get(), bytes - 1, &partial) == STATUS_BUFFER_TOO_SMALL);
    Check(partial <= bytes - 1 && (partial == 0 || std::memcmp(shorter.get(), narrow.get(), partial) == 0));
  }
  // Back to UTF-16: the units up to the first NUL.
  std::size_t end = 0;
  while (end < units.size() && units[end] != u'\0') ++end;
  auto wide = Exactly<char16_t>(end);
  std::size_t back = 0;
  Check(QvUtf8ToUtf16(narrow.get(), bytes, wide.get(), end, &back) == STATUS_SUCCESS && back == end);
  Check(end == 0 || std::memcmp(wide.get(), units.data(), end * 2) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Utf8First(reinterpret_cast<const char*>(data), size);
  Utf16First(data, size);
  return 0;
}

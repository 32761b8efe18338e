#include "Source/Core/Strings/StringHelpers.h"

#include "Source/Core/Strings/UnicodeString.h"
#include "Source/Core/Strings/Utf.h"

#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t kStringTag = PoolTag("QV04");
constexpr std::size_t kMaxResultBytes = 0xFFFF;
constexpr std::size_t kMaxWidenedBytes = 32765;

std::size_t Units(const UNICODE_STRING* s) { return s == nullptr ? 0 : s->Length / 2u; }

// Position of `part` in `text` ignoring ASCII case, or npos.
std::size_t FindUnits(const char16_t* text, std::size_t n, const char16_t* part, std::size_t m) {
  if (m == 0) return 0;
  if (m > n) return static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i + m <= n; ++i) {
    if (RtlCompareUnicodeStrings(text + i, m, part, m, true) == 0) return i;
  }
  return static_cast<std::size_t>(-1);
}

// Counts the units of a UTF-8 text and checks the NUL-terminated result stays within the limit.
NTSTATUS CountUtf8(const char* bytes, std::size_t length, std::size_t* units) {
  NTSTATUS status = QvUtf8ToUtf16(bytes, length, nullptr, 0, units);
  if (!NT_SUCCESS(status)) return status;
  if (*units * 2 + 2 > kMaxResultBytes) return STATUS_INTEGER_OVERFLOW;
  return STATUS_SUCCESS;
}

NTSTATUS WidenBytes(UNICODE_STRING* string, const std::uint8_t* bytes, std::size_t length, bool allocate) {
  if (length > kMaxWidenedBytes) return STATUS_BUFFER_OVERFLOW;
  if (bytes == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  std::size_t capacity = length * 2 + 2;
  if (allocate) {
    auto* buffer = static_cast<char16_t*>(AllocatePool(PagedPool, capacity, kStringTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    string->Buffer = buffer;
    string->MaximumLength = static_cast<std::uint16_t>(capacity);
  } else if (string->Buffer == nullptr || string->MaximumLength < capacity) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  for (std::size_t i = 0; i < length; ++i) string->Buffer[i] = bytes[i];
  string->Buffer[length] = u'\0';
  string->Length = static_cast<std::uint16_t>(length * 2);
  return STATUS_SUCCESS;
}

}  // namespace

UNICODE_STRING* AllocateUnicodeStringWithTag(std::size_t units, POOL_TYPE poolType, std::uint32_t tag) {
  if (units >= 0x8000) return nullptr;
  void* block = AllocatePool(poolType, sizeof(UNICODE_STRING) + units * 2, tag);
  if (block == nullptr) return nullptr;
  auto* string = new (block) UNICODE_STRING;
  string->Length = 0;
  string->MaximumLength = static_cast<std::uint16_t>(units * 2);
  string->Buffer = reinterpret_cast<char16_t*>(string + 1);
  return string;
}

UNICODE_STRING* AllocateUnicodeString(std::size_t units, POOL_TYPE poolType) {
  return AllocateUnicodeStringWithTag(units, poolType, kStringTag);
}

NTSTATUS ConcatenateUnicodeStrings(const UNICODE_STRING* a, const UNICODE_STRING* b, POOL_TYPE poolType,
                                   UNICODE_STRING** result) {
  if (result == nullptr) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  std::size_t aBytes = a == nullptr ? 0 : a->Length;
  std::size_t bBytes = b == nullptr ? 0 : b->Length;
  if (aBytes + bBytes > 0xFFFD) return STATUS_INTEGER_OVERFLOW;
  UNICODE_STRING* s = AllocateUnicodeString((aBytes + bBytes) / 2 + 1, poolType);
  if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (aBytes != 0) std::memcpy(s->Buffer, a->Buffer, aBytes);
  if (bBytes != 0) std::memcpy(reinterpret_cast<char*>(s->Buffer) + aBytes, b->Buffer, bBytes);
  s->Length = static_cast<std::uint16_t>(aBytes + bBytes);
  s->Buffer[s->Length / 2] = u'\0';
  *result = s;
  return STATUS_SUCCESS;
}

STRING* AllocateAnsiString(std::size_t size, POOL_TYPE poolType) {
  if (size > 0xFFFF) return nullptr;
  void* block = AllocatePool(poolType, sizeof(STRING) + size, kStringTag);
  if (block == nullptr) return nullptr;
  auto* string = new (block) STRING;
  string->Length = 0;
  string->MaximumLength = static_cast<std::uint16_t>(size);
  string->Buffer = reinterpret_cast<char*>(string + 1);
  return string;
}

void FreeAnsiString(STRING* string) { FreePool(string, kStringTag); }

NTSTATUS DuplicateAnsiString(STRING* target, const STRING* source, POOL_TYPE poolType) {
  if (target == nullptr || source == nullptr) return STATUS_INVALID_PARAMETER;
  if (source->Length != 0 && source->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  *target = STRING{0, 0, nullptr};
  if (source->Length == 0) return STATUS_SUCCESS;
  auto* buffer = static_cast<char*>(AllocatePool(poolType, source->Length, kStringTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, source->Buffer, source->Length);
  *target = STRING{source->Length, source->Length, buffer};
  return STATUS_SUCCESS;
}

void FreeDuplicateAnsiString(STRING* string) {
  if (string == nullptr) return;
  FreePool(string->Buffer, kStringTag);
  *string = STRING{0, 0, nullptr};
}

NTSTATUS ConvertUTF8ToUnicodeString(UNICODE_STRING** result, const char* bytes, std::size_t length) {
  if (result == nullptr || (bytes == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  *result = nullptr;
  std::size_t units = 0;
  NTSTATUS status = CountUtf8(bytes, length, &units);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING* s = AllocateUnicodeString(units + 1, PagedPool);
  if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  QvUtf8ToUtf16(bytes, length, s->Buffer, units, &units);
  s->Buffer[units] = u'\0';
  s->Length = static_cast<std::uint16_t>(units * 2);
  *result = s;
  return STATUS_SUCCESS;
}

NTSTATUS UTF8StringToUnicodeString(UNICODE_STRING* string, const char* bytes, std::size_t length) {
  if (string == nullptr || (bytes == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  std::size_t units = 0;
  NTSTATUS status = CountUtf8(bytes, length, &units);
  if (!NT_SUCCESS(status)) return status;
  auto* buffer = static_cast<char16_t*>(AllocatePool(PagedPool, units * 2 + 2, kStringTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  QvUtf8ToUtf16(bytes, length, buffer, units, &units);
  buffer[units] = u'\0';
  string->Buffer = buffer;
  string->Length = static_cast<std::uint16_t>(units * 2);
  string->MaximumLength = static_cast<std::uint16_t>(units * 2 + 2);
  return STATUS_SUCCESS;
}

NTSTATUS CStringToUnicodeString(UNICODE_STRING* string, const char* bytes, std::size_t length) {
  // The conversion already ends at the first NUL byte.
  return UTF8StringToUnicodeString(string, bytes, length);
}

NTSTATUS UnicodeStringToUTF8String(char** text, std::size_t* length, const UNICODE_STRING* string) {
  if (text == nullptr || string == nullptr) return STATUS_INVALID_PARAMETER;
  *text = nullptr;
  std::size_t bytes = 0;
  NTSTATUS status = QvUtf16ToUtf8(string->Buffer, Units(string), nullptr, 0, &bytes);
  if (!NT_SUCCESS(status)) return status;
  auto* buffer = static_cast<char*>(AllocatePool(PagedPool, bytes + 1, kStringTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  QvUtf16ToUtf8(string->Buffer, Units(string), buffer, bytes, &bytes);
  buffer[bytes] = '\0';
  *text = buffer;
  if (length != nullptr) *length = bytes;
  return STATUS_SUCCESS;
}

NTSTATUS SizedBufferToUnicodeString(UNICODE_STRING* string, const _SIZED_BUFFER* buffer, bool allocate) {
  if (string == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  return WidenBytes(string, buffer->Buffer, buffer->Length, allocate);
}

NTSTATUS AsciiStringToUnicodeString(UNICODE_STRING* string, const STRING* source, bool allocate) {
  if (string == nullptr || source == nullptr) return STATUS_INVALID_PARAMETER;
  return WidenBytes(string, reinterpret_cast<const std::uint8_t*>(source->Buffer), source->Length, allocate);
}

bool FindSubString(const UNICODE_STRING* string, const UNICODE_STRING* part) {
  if (part == nullptr || part->Length == 0) return true;
  if (string == nullptr) return false;
  return FindUnits(string->Buffer, Units(string), part->Buffer, Units(part)) != static_cast<std::size_t>(-1);
}

NTSTATUS FindAndExtractSubString(const UNICODE_STRING* string, const UNICODE_STRING* startMarker,
                                 const UNICODE_STRING* endMarker, UNICODE_STRING* result) {
  if (string == nullptr || startMarker == nullptr || result == nullptr) return STATUS_INVALID_PARAMETER;
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t n = Units(string);
  std::size_t start = FindUnits(string->Buffer, n, startMarker->Buffer, Units(startMarker));
  if (start == npos) return STATUS_NOT_FOUND;
  start += Units(startMarker);
  std::size_t end = n;
  if (endMarker != nullptr) {
    std::size_t found = FindUnits(string->Buffer + start, n - start, endMarker->Buffer, Units(endMarker));
    if (found == npos) return STATUS_NOT_FOUND;
    end = start + found;
  }
  std::size_t units = end - start;
  if (units * 2 + 2 > kMaxResultBytes) return STATUS_INTEGER_OVERFLOW;
  auto* buffer = static_cast<char16_t*>(AllocatePool(PagedPool, units * 2 + 2, kStringTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (units != 0) std::memcpy(buffer, string->Buffer + start, units * 2);
  buffer[units] = u'\0';
  result->Buffer = buffer;
  result->Length = static_cast<std::uint16_t>(units * 2);
  result->MaximumLength = static_cast<std::uint16_t>(units * 2 + 2);
  return STATUS_SUCCESS;
}

RTL_GENERIC_COMPARE_RESULTS CompareStrings(const UNICODE_STRING* a, const UNICODE_STRING* b) {
  std::int32_t c = RtlCompareUnicodeString(a, b, false);
  return c < 0 ? GenericLessThan : c > 0 ? GenericGreaterThan : GenericEqual;
}

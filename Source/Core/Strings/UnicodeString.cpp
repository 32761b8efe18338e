#include "Source/Core/Strings/UnicodeString.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/Utf.h"
#include "Source/Core/Strings/WideChar.h"

#include <cstring>

namespace {

constexpr std::uint32_t kStringTag = PoolTag("QV04");

std::size_t Units(const UNICODE_STRING* s) { return s == nullptr ? 0 : s->Length / 2; }

// Adds a NUL after Length when the capacity leaves room for one.
void TerminateIfRoom(UNICODE_STRING* s) {
  if (s->Buffer != nullptr && s->Length + 2u <= s->MaximumLength) s->Buffer[s->Length / 2] = u'\0';
}

NTSTATUS AppendUnits(UNICODE_STRING* target, const char16_t* units, std::size_t bytes) {
  if (bytes == 0) return STATUS_SUCCESS;
  if (target->Length + bytes > target->MaximumLength || target->Buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<char*>(target->Buffer) + target->Length, units, bytes);
  target->Length = static_cast<std::uint16_t>(target->Length + bytes);
  TerminateIfRoom(target);
  return STATUS_SUCCESS;
}

int DigitValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'z') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'Z') return unit - u'A' + 10;
  return 99;
}

NTSTATUS IntegerToString(std::uint64_t value, std::uint32_t base, UNICODE_STRING* string) {
  if (base == 0) base = 10;
  if (base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  if (string == nullptr || string->Buffer == nullptr) return STATUS_INVALID_ADDRESS;
  char16_t digits[24];
  std::size_t n = 0;
  do {
    unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + d - 10);
    value /= base;
  } while (value != 0);
  std::size_t bytes = n * 2;
  if (bytes > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (std::size_t i = 0; i < n; ++i) string->Buffer[i] = digits[n - 1 - i];
  string->Length = static_cast<std::uint16_t>(bytes);
  TerminateIfRoom(string);
  return STATUS_SUCCESS;
}

}  // namespace

void RtlInitUnicodeString(UNICODE_STRING* string, const char16_t* source) {
  if (source == nullptr) {
    *string = UNICODE_STRING{0, 0, nullptr};
    return;
  }
  std::size_t bytes = wcslen(source) * 2;
  if (bytes > QV_MAX_INIT_UNICODE_BYTES) bytes = QV_MAX_INIT_UNICODE_BYTES;
  string->Length = static_cast<std::uint16_t>(bytes);
  string->MaximumLength = static_cast<std::uint16_t>(bytes + 2);
  string->Buffer = const_cast<char16_t*>(source);
}

NTSTATUS RtlInitUnicodeStringEx(UNICODE_STRING* string, const char16_t* source) {
  if (source != nullptr && wcsnlen(source, QV_MAX_INIT_UNICODE_BYTES / 2 + 1) * 2 > QV_MAX_INIT_UNICODE_BYTES) {
    return STATUS_NAME_TOO_LONG;
  }
  RtlInitUnicodeString(string, source);
  return STATUS_SUCCESS;
}

void RtlCopyUnicodeString(UNICODE_STRING* target, const UNICODE_STRING* source) {
  if (source == nullptr || source->Buffer == nullptr) {
    target->Length = 0;
    return;
  }
  std::uint16_t bytes = source->Length < target->MaximumLength ? source->Length : target->MaximumLength;
  bytes &= static_cast<std::uint16_t>(~1u);
  if (bytes != 0) std::memmove(target->Buffer, source->Buffer, bytes);
  target->Length = bytes;
  TerminateIfRoom(target);
}

NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* target, const char16_t* source) {
  if (source == nullptr) return STATUS_SUCCESS;
  std::size_t bytes = wcslen(source) * 2;
  if (bytes > UNICODE_STRING_MAX_BYTES) return STATUS_BUFFER_TOO_SMALL;
  return AppendUnits(target, source, bytes);
}

NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* target, const UNICODE_STRING* source) {
  if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
  return AppendUnits(target, source->Buffer, source->Length);
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  if (string == nullptr) return;
  FreePool(string->Buffer, kStringTag);
  string->Buffer = nullptr;
  string->Length = 0;
  string->MaximumLength = 0;
}

NTSTATUS RtlDuplicateUnicodeString(std::uint32_t flags, const UNICODE_STRING* source, UNICODE_STRING* target) {
  if (target == nullptr || flags > 3 || flags == RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING) {
    return STATUS_INVALID_PARAMETER;
  }
  if (source != nullptr && RtlValidateUnicodeString(0, source) != STATUS_SUCCESS) return STATUS_INVALID_PARAMETER;
  std::size_t length = source == nullptr ? 0 : source->Length;
  bool terminate = (flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0;
  if (length == 0 && (flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING) == 0) {
    *target = UNICODE_STRING{0, 0, nullptr};
    return STATUS_SUCCESS;
  }
  std::size_t capacity = length + (terminate ? 2 : 0);
  if (capacity > UNICODE_STRING_MAX_BYTES) return STATUS_NAME_TOO_LONG;
  auto* buffer = static_cast<char16_t*>(AllocatePool(PagedPool, capacity == 0 ? 2 : capacity, kStringTag));
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  if (length != 0) std::memcpy(buffer, source->Buffer, length);
  if (terminate) buffer[length / 2] = u'\0';
  target->Buffer = buffer;
  target->Length = static_cast<std::uint16_t>(length);
  target->MaximumLength = static_cast<std::uint16_t>(capacity);
  return STATUS_SUCCESS;
}

NTSTATUS RtlValidateUnicodeString(std::uint32_t flags, const UNICODE_STRING* string) {
  if (flags != 0) return STATUS_INVALID_PARAMETER;
  if (string == nullptr) return STATUS_SUCCESS;
  if ((string->Length & 1) != 0 || (string->MaximumLength & 1) != 0 || string->Length > string->MaximumLength ||
      (string->Length != 0 && string->Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

char16_t RtlUpcaseUnicodeChar(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
}

char16_t RtlDowncaseUnicodeChar(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

std::int32_t RtlCompareUnicodeStrings(const char16_t* a, std::size_t unitsA, const char16_t* b, std::size_t unitsB,
                                      bool caseInsensitive) {
  std::size_t n = unitsA < unitsB ? unitsA : unitsB;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    if (caseInsensitive) {
      x = RtlUpcaseUnicodeChar(x);
      y = RtlUpcaseUnicodeChar(y);
    }
    if (x != y) return static_cast<std::int32_t>(x) - static_cast<std::int32_t>(y);
  }
  return static_cast<std::int32_t>(unitsA) - static_cast<std::int32_t>(unitsB);
}

std::int32_t RtlCompareUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive) {
  return RtlCompareUnicodeStrings(a->Buffer, Units(a), b->Buffer, Units(b), caseInsensitive);
}

bool RtlEqualUnicodeString(const UNICODE_STRING* a, const UNICODE_STRING* b, bool caseInsensitive) {
  if (a->Length != b->Length) return false;
  return RtlCompareUnicodeStrings(a->Buffer, Units(a), b->Buffer, Units(b), caseInsensitive) == 0;
}

bool RtlPrefixUnicodeString(const UNICODE_STRING* prefix, const UNICODE_STRING* string, bool caseInsensitive) {
  if (prefix->Length > string->Length) return false;
  return RtlCompareUnicodeStrings(prefix->Buffer, Units(prefix), string->Buffer, Units(prefix), caseInsensitive) == 0;
}

NTSTATUS RtlIntegerToUnicodeString(std::uint32_t value, std::uint32_t base, UNICODE_STRING* string) {
  return IntegerToString(value, base, string);
}

NTSTATUS RtlInt64ToUnicodeString(std::uint64_t value, std::uint32_t base, UNICODE_STRING* string) {
  return IntegerToString(value, base, string);
}

NTSTATUS RtlUnicodeStringToInteger(const UNICODE_STRING* string, std::uint32_t base, std::uint32_t* value) {
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  if (value == nullptr) return STATUS_ACCESS_VIOLATION;
  const char16_t* p = string->Buffer;
  std::size_t n = Units(string);
  std::size_t i = 0;
  while (i < n && p[i] <= u' ') ++i;
  bool negative = false;
  if (i < n && (p[i] == u'-' || p[i] == u'+')) {
    negative = p[i] == u'-';
    ++i;
  }
  if (base == 0) {
    base = 10;
    if (i + 1 < n && p[i] == u'0') {
      if (p[i + 1] == u'x') base = 16;
      if (p[i + 1] == u'o') base = 8;
      if (p[i + 1] == u'b') base = 2;
      if (base != 10) i += 2;
    }
  }
  std::uint32_t result = 0;
  for (; i < n; ++i) {
    int d = DigitValue(p[i]);
    if (d >= static_cast<int>(base)) break;
    result = result * base + static_cast<std::uint32_t>(d);
  }
  *value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(STRING* target, const UNICODE_STRING* source, bool allocate) {
  std::size_t units = Units(source);
  const char16_t* text = source == nullptr ? nullptr : source->Buffer;
  if (allocate) {
    std::size_t needed = 0;
    NTSTATUS status = QvUtf16ToUtf8(text, units, nullptr, 0, &needed);
    if (!NT_SUCCESS(status)) return status;
    if (needed + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
    auto* buffer = static_cast<char*>(AllocatePool(PagedPool, needed + 1, kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    std::size_t written = 0;
    status = QvUtf16ToUtf8(text, units, buffer, needed, &written);
    if (!NT_SUCCESS(status)) {
      FreePool(buffer, kStringTag);
      return status;
    }
    buffer[written] = '\0';
    target->Buffer = buffer;
    target->Length = static_cast<std::uint16_t>(written);
    target->MaximumLength = static_cast<std::uint16_t>(needed + 1);
    return STATUS_SUCCESS;
  }
  if (target->MaximumLength == 0 || target->Buffer == nullptr) return STATUS_BUFFER_OVERFLOW;
  std::size_t written = 0;
  NTSTATUS status = QvUtf16ToUtf8(text, units, target->Buffer, target->MaximumLength - 1u, &written);
  if (status == STATUS_BUFFER_TOO_SMALL) status = STATUS_BUFFER_OVERFLOW;
  if (NT_ERROR(status)) return status;
  target->Buffer[written] = '\0';
  target->Length = static_cast<std::uint16_t>(written);
  return status;
}

std::uint32_t RtlxUnicodeStringToAnsiSize(const UNICODE_STRING*) { return 0; }

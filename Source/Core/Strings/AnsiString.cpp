#include "Source/Core/Strings/AnsiString.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/Utf.h"

#include <cstring>

namespace {

constexpr std::uint32_t kStringTag = PoolTag("QV04");
constexpr std::uint16_t kMaxAnsiSourceBytes = 32766;

}  // namespace

void RtlInitAnsiString(STRING* string, const char* source) {
  if (source == nullptr) {
    *string = STRING{0, 0, nullptr};
    return;
  }
  std::size_t length = std::strlen(source);
  if (length > 0xFFFE) length = 0xFFFE;
  string->Length = static_cast<std::uint16_t>(length);
  string->MaximumLength = static_cast<std::uint16_t>(length + 1);
  string->Buffer = const_cast<char*>(source);
}

void RtlFreeAnsiString(STRING* string) {
  if (string == nullptr) return;
  FreePool(string->Buffer, kStringTag);
  *string = STRING{0, 0, nullptr};
}

void RtlCopyString(STRING* target, const STRING* source) {
  if (source == nullptr || source->Buffer == nullptr) {
    target->Length = 0;
    return;
  }
  std::uint16_t bytes = source->Length < target->MaximumLength ? source->Length : target->MaximumLength;
  if (bytes != 0) std::memmove(target->Buffer, source->Buffer, bytes);
  target->Length = bytes;
}

NTSTATUS RtlAppendStringToString(STRING* target, const STRING* source) {
  if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
  if (target->Buffer == nullptr || target->Length + source->Length > target->MaximumLength) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memmove(target->Buffer + target->Length, source->Buffer, source->Length);
  target->Length = static_cast<std::uint16_t>(target->Length + source->Length);
  return STATUS_SUCCESS;
}

char RtlUpperChar(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - ('a' - 'A'));
  if (c == 0x7F) return 0;
  return c;
}

std::int32_t RtlCompareString(const STRING* a, const STRING* b, bool caseInsensitive) {
  std::size_t n = a->Length < b->Length ? a->Length : b->Length;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a->Buffer[i];
    char y = b->Buffer[i];
    if (caseInsensitive) {
      x = RtlUpperChar(x);
      y = RtlUpperChar(y);
    }
    if (x != y) return static_cast<std::int32_t>(static_cast<unsigned char>(x)) - static_cast<unsigned char>(y);
  }
  return static_cast<std::int32_t>(a->Length) - static_cast<std::int32_t>(b->Length);
}

bool RtlEqualString(const STRING* a, const STRING* b, bool caseInsensitive) {
  return a->Length == b->Length && RtlCompareString(a, b, caseInsensitive) == 0;
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* target, const STRING* source, bool allocate) {
  if (source->Length > kMaxAnsiSourceBytes) return STATUS_INVALID_PARAMETER_2;
  std::size_t units = 0;
  NTSTATUS status = QvUtf8ToUtf16(source->Buffer, source->Length, nullptr, 0, &units);
  if (!NT_SUCCESS(status)) return status;
  std::size_t capacity = units * 2 + 2;  // at most 2 x 32766 + 2: always a valid byte count
  if (allocate) {
    auto* buffer = static_cast<char16_t*>(AllocatePool(PagedPool, capacity, kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    target->Buffer = buffer;
    target->MaximumLength = static_cast<std::uint16_t>(capacity);
  } else if (target->Buffer == nullptr || target->MaximumLength < units * 2) {
    return STATUS_BUFFER_OVERFLOW;
  }
  QvUtf8ToUtf16(source->Buffer, source->Length, target->Buffer, target->MaximumLength / 2u, &units);
  target->Length = static_cast<std::uint16_t>(units * 2);
  if (target->Length + 2u <= target->MaximumLength) target->Buffer[units] = u'\0';
  return STATUS_SUCCESS;
}

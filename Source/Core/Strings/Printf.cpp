#include "Source/Core/Strings/Printf.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/Utf.h"
#include "Source/Core/Strings/WideChar.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t kPrintTag = PoolTag("QV04");

// A pool block freed when the scope ends.
struct PoolBlock {
  void* block = nullptr;
  ~PoolBlock() { FreePool(block, kPrintTag); }
};

}  // namespace

NTSTATUS RtlUnicodeStringVPrintfEx(UNICODE_STRING* target, UNICODE_STRING* remaining, std::uint32_t flags,
                                   const char16_t* format, va_list arguments) {
  if (target == nullptr || format == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
  if (target->Buffer == nullptr && target->MaximumLength != 0) return STATUS_INVALID_PARAMETER;

  std::size_t formatUnits = wcslen(format);
  std::size_t formatBytes = 0;
  NTSTATUS status = QvUtf16ToUtf8(format, formatUnits, nullptr, 0, &formatBytes);
  if (!NT_SUCCESS(status)) return status;
  PoolBlock narrowFormat{AllocatePool(PagedPool, formatBytes + 1, kPrintTag)};
  if (narrowFormat.block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* formatText = static_cast<char*>(narrowFormat.block);
  QvUtf16ToUtf8(format, formatUnits, formatText, formatBytes, &formatBytes);
  formatText[formatBytes] = '\0';

  std::size_t limit = target->MaximumLength / 2u;
  PoolBlock narrowText{AllocatePool(PagedPool, limit == 0 ? 1 : limit, kPrintTag)};
  if (narrowText.block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* text = static_cast<char*>(narrowText.block);
  va_list copy;
  va_copy(copy, arguments);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int length = std::vsnprintf(text, limit == 0 ? 1 : limit, formatText, copy);
#pragma GCC diagnostic pop
  va_end(copy);
  if (length < 0) return STATUS_INVALID_PARAMETER;
  if (static_cast<std::size_t>(length) >= limit) return STATUS_BUFFER_TOO_SMALL;

  std::size_t units = 0;
  status = QvUtf8ToUtf16(text, static_cast<std::size_t>(length), target->Buffer, limit, &units);
  if (!NT_SUCCESS(status)) return status;
  target->Length = static_cast<std::uint16_t>(units * 2);
  std::memset(reinterpret_cast<char*>(target->Buffer) + target->Length, 0, target->MaximumLength - target->Length);
  if (remaining != nullptr) {
    remaining->Buffer = target->Buffer + units;
    remaining->Length = 0;
    remaining->MaximumLength = static_cast<std::uint16_t>(target->MaximumLength - target->Length);
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintfEx(UNICODE_STRING* target, UNICODE_STRING* remaining, std::uint32_t flags,
                                  const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = RtlUnicodeStringVPrintfEx(target, remaining, flags, format, arguments);
  va_end(arguments);
  return status;
}

NTSTATUS RtlUnicodeStringPrintf(UNICODE_STRING* target, const char16_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = RtlUnicodeStringVPrintfEx(target, nullptr, 0, format, arguments);
  va_end(arguments);
  return status;
}

NTSTATUS QvVSnprintf(std::size_t* count, char* buffer, std::size_t size, const char* format, va_list arguments) {
  if (count != nullptr) *count = 0;
  if (buffer == nullptr || size == 0 || format == nullptr) return STATUS_INVALID_PARAMETER;
  int length = std::vsnprintf(buffer, size, format, arguments);
  if (length < 0) {
    buffer[0] = '\0';
    return STATUS_INVALID_PARAMETER;
  }
  if (static_cast<std::size_t>(length) >= size) {
    if (count != nullptr) *count = size - 1;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (count != nullptr) *count = static_cast<std::size_t>(length);
  return STATUS_SUCCESS;
}

NTSTATUS QvSnprintf(std::size_t* count, char* buffer, std::size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NTSTATUS status = QvVSnprintf(count, buffer, size, format, arguments);
  va_end(arguments);
  return status;
}

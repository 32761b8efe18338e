#include "Source/Core/Identifiers/Guid.h"

#include "Source/Core/Memory/Pool.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint16_t kGuidTextBytes = 76;
constexpr std::uint16_t kGuidTextCapacity = 78;
constexpr std::uint32_t kGuidTag = PoolTag("QV04");

int HexValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal units starting at `text`; false on a non-digit.
bool ReadHex(const char16_t* text, int digits, std::uint64_t* value) {
  std::uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexValue(text[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

void QvUuidToGuid(const std::uint8_t* source, std::uint8_t* target) {
  std::uint8_t b[16];
  std::memcpy(b, source, 16);
  const std::uint8_t order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
  for (int i = 0; i < 8; ++i) target[i] = b[order[i]];
  std::memcpy(target + 8, b + 8, 8);
}

NTSTATUS QvCreateUuid(std::uint8_t* uuid) {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::memcpy(uuid, bytes, 16);
  return STATUS_SUCCESS;
}

NTSTATUS TranslateGuidToUnicodeString(const GUID* guid, UNICODE_STRING* string) {
  if (guid == nullptr || string == nullptr || string->Buffer == nullptr || string->MaximumLength < kGuidTextCapacity ||
      string->MaximumLength - string->Length < kGuidTextCapacity) {
    return STATUS_INVALID_PARAMETER;
  }
  char text[40];
  int n = std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid->Data1,
                        guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
                        guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  if (n * 2 != kGuidTextBytes) return STATUS_UNSUCCESSFUL;
  char16_t* out = string->Buffer + string->Length / 2;
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[n] = u'\0';
  string->Length = static_cast<std::uint16_t>(string->Length + kGuidTextBytes);
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUIDEx(const GUID* guid, UNICODE_STRING* string, bool allocate) {
  if (guid == nullptr || string == nullptr) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    auto* buffer = static_cast<char16_t*>(AllocatePool(PagedPool, kGuidTextCapacity, kGuidTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    UNICODE_STRING result{0, kGuidTextCapacity, buffer};
    NTSTATUS status = TranslateGuidToUnicodeString(guid, &result);
    if (!NT_SUCCESS(status)) {
      FreePool(buffer, kGuidTag);
      return status;
    }
    *string = result;
    return STATUS_SUCCESS;
  }
  if (string->Buffer == nullptr || string->MaximumLength < kGuidTextCapacity) return STATUS_BUFFER_TOO_SMALL;
  string->Length = 0;
  return TranslateGuidToUnicodeString(guid, string);
}

NTSTATUS RtlStringFromGUID(const GUID* guid, UNICODE_STRING* string) { return RtlStringFromGUIDEx(guid, string, true); }

NTSTATUS RtlGUIDFromString(const UNICODE_STRING* string, GUID* guid) {
  if (string == nullptr || guid == nullptr || string->Buffer == nullptr || string->Length != kGuidTextBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  const char16_t* t = string->Buffer;
  if (t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-') {
    return STATUS_INVALID_PARAMETER;
  }
  std::uint64_t d1, d2, d3, d4a, d4b;
  if (!ReadHex(t + 1, 8, &d1) || !ReadHex(t + 10, 4, &d2) || !ReadHex(t + 15, 4, &d3) || !ReadHex(t + 20, 4, &d4a) ||
      !ReadHex(t + 25, 12, &d4b)) {
    return STATUS_INVALID_PARAMETER;
  }
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(d1);
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  g.Data4[0] = static_cast<std::uint8_t>(d4a >> 8);
  g.Data4[1] = static_cast<std::uint8_t>(d4a);
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(d4b >> (8 * (5 - i)));
  *guid = g;
  return STATUS_SUCCESS;
}

RTL_GENERIC_COMPARE_RESULTS CompareGuids(const GUID* a, const GUID* b) {
  const auto* x = reinterpret_cast<const std::uint8_t*>(a);
  const auto* y = reinterpret_cast<const std::uint8_t*>(b);
  for (int i = 15; i >= 0; --i) {
    if (x[i] != y[i]) return x[i] < y[i] ? GenericLessThan : GenericGreaterThan;
  }
  return GenericEqual;
}

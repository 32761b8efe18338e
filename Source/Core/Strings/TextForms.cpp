#include "Source/Core/Strings/TextForms.h"

#include <cstdio>

namespace {

constexpr std::uint16_t kIpv4Capacity = 32;
constexpr std::uint16_t kIpv6Capacity = 92;
constexpr std::uint16_t kChannelVersionsCapacity = 40;
constexpr std::uint16_t kChannelVersionsBytes = 38;
constexpr std::uint16_t kChannelRecordCapacity = 66;
constexpr std::uint16_t kChannelRecordBytes = 64;

std::uint32_t Room(const UNICODE_STRING* s) { return s->MaximumLength > s->Length ? s->MaximumLength - s->Length : 0; }

// Appends ASCII text; the caller has checked the room.
void AppendAscii(UNICODE_STRING* s, const char* text, std::size_t n) {
  char16_t* out = s->Buffer + s->Length / 2;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  s->Length = static_cast<std::uint16_t>(s->Length + n * 2);
}

void Terminate(UNICODE_STRING* s) {
  if (s->Length + 2u <= s->MaximumLength) s->Buffer[s->Length / 2] = u'\0';
}

// Writes `text` (ASCII) as the whole content of `s`, NUL-terminated; the caller has checked the room.
void SetAscii(UNICODE_STRING* s, const char* text, std::size_t n) {
  s->Length = 0;
  AppendAscii(s, text, n);
  Terminate(s);
}

std::size_t FormatIpv6(const std::uint8_t* a, char* out, std::size_t size) {
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int n = 0;
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[6] != 0) {
    const char* prefix = nullptr;
    if (w[4] == 0 && w[5] == 0xFFFF) prefix = "::ffff:";
    if (w[4] == 0 && w[5] == 0) prefix = "::";
    if (w[4] == 0xFFFF && w[5] == 0) prefix = "::ffff:0:";
    if (prefix != nullptr) {
      n = std::snprintf(out, size, "%s%u.%u.%u.%u", prefix, a[12], a[13], a[14], a[15]);
      return static_cast<std::size_t>(n);
    }
  }
  bool isatap = w[5] == 0x5EFE && (w[4] == 0 || w[4] == 0x0200);
  int words = isatap ? 6 : 8;
  // The first run of two or more zero words is written as "::".
  int runStart = -1;
  int runLength = 0;
  for (int i = 0; i < words; ++i) {
    if (w[i] != 0) continue;
    int j = i;
    while (j < words && w[j] == 0) ++j;
    if (j - i >= 2) {
      runStart = i;
      runLength = j - i;
      break;
    }
    i = j;
  }
  std::size_t pos = 0;
  auto put = [&](const char* format, unsigned value) {
    int k = std::snprintf(out + pos, size - pos, format, value);
    pos += static_cast<std::size_t>(k);
  };
  for (int i = 0; i < words; ++i) {
    if (i == runStart) {
      out[pos++] = ':';
      out[pos++] = ':';
      i += runLength - 1;
      continue;
    }
    if (i > 0 && i != runStart + runLength) out[pos++] = ':';
    put("%x", w[i]);
  }
  if (isatap) {
    if (runStart + runLength != words) out[pos++] = ':';
    pos += static_cast<std::size_t>(std::snprintf(out + pos, size - pos, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]));
  }
  out[pos] = '\0';
  return pos;
}

}  // namespace

NTSTATUS QvIpv4AddressToUnicodeString(std::uint32_t address, UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (string->MaximumLength < kIpv4Capacity) return STATUS_BUFFER_TOO_SMALL;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                        address & 0xFF);
  SetAscii(string, text, static_cast<std::size_t>(n));
  return STATUS_SUCCESS;
}

NTSTATUS QvIpv6AddressToUnicodeString(const _SIZED_BUFFER* address, UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr || address == nullptr) return STATUS_INVALID_PARAMETER;
  if (string->MaximumLength < kIpv6Capacity) return STATUS_BUFFER_TOO_SMALL;
  if (address->Length != 16 || address->Buffer == nullptr) return STATUS_UNSUCCESSFUL;
  char text[64];  // the longest form is 45 characters
  std::size_t n = FormatIpv6(address->Buffer, text, sizeof text);
  SetAscii(string, text, n);
  return STATUS_SUCCESS;
}

NTSTATUS TranslateBufferToUnicodeString(const std::uint8_t* bytes, std::uint32_t length, UNICODE_STRING* string) {
  if (string == nullptr || length > 0xFFFE || (bytes == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  if (length == 0) return STATUS_SUCCESS;
  if (string->Buffer == nullptr || Room(string) < 6ull * length) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t i = 0; i < length; ++i) {
    char pair[3] = {static_cast<char>(ConvertNibbleToWideCharacter(bytes[i] >> 4, true)),
                    static_cast<char>(ConvertNibbleToWideCharacter(bytes[i] & 0xF, true)), ':'};
    AppendAscii(string, pair, i + 1 < length ? 3 : 2);
  }
  Terminate(string);
  return STATUS_SUCCESS;
}

NTSTATUS AddIntegerToUnicodeString(const std::uint8_t* bytes, std::uint32_t count, UNICODE_STRING* string) {
  if (string == nullptr || (bytes == nullptr && count != 0)) return STATUS_INVALID_PARAMETER;
  if (count == 0) return STATUS_SUCCESS;
  if (string->Buffer == nullptr || Room(string) < 4ull * count) return STATUS_BUFFER_TOO_SMALL;
  for (std::uint32_t i = count; i-- > 0;) {
    char pair[2] = {static_cast<char>(ConvertNibbleToWideCharacter(bytes[i] >> 4, false)),
                    static_cast<char>(ConvertNibbleToWideCharacter(bytes[i] & 0xF, false))};
    AppendAscii(string, pair, 2);
  }
  return STATUS_SUCCESS;
}

NTSTATUS AddDecimalIntegerToUnicodeString(std::uint64_t value, std::uint32_t digits, UNICODE_STRING* string) {
  if (string == nullptr) return STATUS_INVALID_PARAMETER;
  if (digits == 0) return STATUS_SUCCESS;
  if (string->Buffer == nullptr || Room(string) < 2ull * digits) return STATUS_BUFFER_TOO_SMALL;
  char16_t* out = string->Buffer + string->Length / 2;
  for (std::uint32_t i = digits; i-- > 0;) {
    out[i] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  }
  string->Length = static_cast<std::uint16_t>(string->Length + digits * 2);
  return STATUS_SUCCESS;
}

NTSTATUS AddCHARToUnicodeString(std::uint8_t byte, UNICODE_STRING* string) {
  if (string == nullptr) return STATUS_INVALID_PARAMETER;
  if (string->Buffer == nullptr || Room(string) < 2) return STATUS_BUFFER_TOO_SMALL;
  string->Buffer[string->Length / 2] = byte;
  string->Length = static_cast<std::uint16_t>(string->Length + 2);
  return STATUS_SUCCESS;
}

char16_t ConvertNibbleToWideCharacter(std::uint8_t nibble, bool upper) {
  nibble &= 0xF;
  if (nibble < 10) return static_cast<char16_t>(u'0' + nibble);
  return static_cast<char16_t>((upper ? u'A' : u'a') + nibble - 10);
}

NTSTATUS TranslateChannelVersionsToUnicodeString(std::uint32_t a, std::uint32_t b, UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr || string->MaximumLength < kChannelVersionsCapacity) {
    return STATUS_INVALID_PARAMETER;
  }
  char text[24];
  int n = std::snprintf(text, sizeof text, "{%08x-%08x}", a, b);
  if (n * 2 != kChannelVersionsBytes) return STATUS_UNSUCCESSFUL;
  SetAscii(string, text, static_cast<std::size_t>(n));
  return STATUS_SUCCESS;
}

NTSTATUS TranslateChannelRecordToUnicodeString(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                               UNICODE_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr || string->MaximumLength < kChannelRecordCapacity) {
    return STATUS_INVALID_PARAMETER;
  }
  char text[48];
  int n = std::snprintf(text, sizeof text, "C-%08u-%08u-%08u.sys", a, b, c);
  if (n * 2 != kChannelRecordBytes) return STATUS_UNSUCCESSFUL;
  SetAscii(string, text, static_cast<std::size_t>(n));
  return STATUS_SUCCESS;
}

std::uint32_t GetStringLengthForGuid() { return 76; }
std::uint32_t GetStringLengthForGuidWithNull() { return 78; }

std::uint32_t GetStringLengthForBufferWithNull(std::uint32_t length) {
  if (static_cast<std::int32_t>(length) < 0 || 6ull * length > 0xFFFFFFFFull) return 0xFFFFFFFF;
  return 6 * length;
}

std::uint32_t GetStringLengthForBuffer(std::uint32_t length) {
  if (length == 0) return 0xFFFFFFFF;
  std::uint32_t withNull = GetStringLengthForBufferWithNull(length);
  return withNull == 0xFFFFFFFF ? withNull : withNull - 2;
}

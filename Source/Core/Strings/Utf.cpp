#include "Source/Core/Strings/Utf.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length in bytes of an ASCII run at the start of `s` (at most n), eight bytes at a time.
std::size_t AsciiRun(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

NTSTATUS QvUtf16ToUtf8(const char16_t* source, std::size_t units, char* target, std::size_t targetBytes,
                       std::size_t* written) {
  std::size_t out = 0;
  NTSTATUS status = STATUS_SUCCESS;
  std::size_t i = 0;
  while (i < units) {
    std::uint32_t u = source[i];
    if (u < 0x80 && target != nullptr) {
      // Plain ASCII units copy straight across while both sides have room.
      std::size_t limit = units - i < targetBytes - out ? units - i : targetBytes - out;
      std::size_t k = 0;
      // Four units at a time while none has a bit above 0x7F.
      while (k + 4 <= limit) {
        std::uint64_t word;
        std::memcpy(&word, source + i + k, 8);
        if (word & 0xFF80FF80FF80FF80ULL) break;
        for (int j = 0; j < 4; ++j) target[out + k + j] = static_cast<char>(source[i + k + j]);
        k += 4;
      }
      while (k < limit && source[i + k] < 0x80) {
        target[out + k] = static_cast<char>(source[i + k]);
        ++k;
      }
      if (k > 0) {
        i += k;
        out += k;
        continue;
      }
    }
    std::uint32_t cp;
    std::size_t consumed = 1;
    if (IsHighSurrogate(u)) {
      if (i + 1 >= units || !IsLowSurrogate(source[i + 1])) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      cp = 0x10000 + ((u - 0xD800) << 10) + (source[i + 1] - 0xDC00u);
      consumed = 2;
    } else if (IsLowSurrogate(u)) {
      status = STATUS_UNSUCCESSFUL;
      break;
    } else {
      cp = u;
    }
    std::size_t need = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (target != nullptr) {
      if (targetBytes - out < need) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      unsigned char* p = reinterpret_cast<unsigned char*>(target + out);
      switch (need) {
        case 1:
          p[0] = static_cast<unsigned char>(cp);
          break;
        case 2:
          p[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
          p[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
          break;
        case 3:
          p[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
          p[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
          p[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
          break;
        default:
          p[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
          p[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
          p[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
          p[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
          break;
      }
    }
    out += need;
    i += consumed;
  }
  if (written != nullptr) *written = out;
  return status;
}

NTSTATUS QvUtf8ToUtf16(const char* source, std::size_t bytes, char16_t* target, std::size_t targetUnits,
                       std::size_t* written) {
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  std::size_t out = 0;
  NTSTATUS status = STATUS_SUCCESS;
  std::size_t i = 0;
  while (i < bytes) {
    unsigned char b = s[i];
    if (b == 0) break;
    if (b < 0x80) {
      std::size_t run = AsciiRun(s + i, bytes - i);
      // A NUL inside the run ends the input there.
      const void* nul = std::memchr(s + i, 0, run);
      if (nul != nullptr) run = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - (s + i));
      if (target != nullptr) {
        if (targetUnits - out < run) {
          std::size_t fit = targetUnits - out;
          for (std::size_t k = 0; k < fit; ++k) target[out + k] = s[i + k];
          out += fit;
          status = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        for (std::size_t k = 0; k < run; ++k) target[out + k] = s[i + k];
      }
      out += run;
      i += run;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t minimum;
    if (b >= 0xC0 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
      minimum = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
      minimum = 0x800;
    } else if (b >= 0xF0 && b <= 0xF7) {
      length = 4;
      cp = b & 0x07;
      minimum = 0x10000;
    } else {
      status = STATUS_UNSUCCESSFUL;  // a continuation byte without a lead, or 0xF8 and above
      break;
    }
    if (bytes - i < length) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      if (!IsContinuation(s[i + k])) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    if (!valid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    std::size_t need = cp >= 0x10000 ? 2 : 1;
    if (target != nullptr) {
      if (targetUnits - out < need) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      if (need == 2) {
        target[out] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        target[out + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        target[out] = static_cast<char16_t>(cp);
      }
    }
    out += need;
    i += length;
  }
  if (written != nullptr) *written = out;
  return status;
}

namespace {

NTSTATUS Utf8ToUnicodeBytes(char16_t* target, unsigned long targetBytes, unsigned long* resultBytes, const char* source,
                            unsigned long sourceBytes) {
  std::size_t units = 0;
  std::size_t capacityUnits = targetBytes / 2;
  NTSTATUS status = QvUtf8ToUtf16(source, sourceBytes, target, capacityUnits, &units);
  if (resultBytes != nullptr) *resultBytes = static_cast<unsigned long>(units * 2);
  if (status == STATUS_SUCCESS && target != nullptr && units < capacityUnits) target[units] = u'\0';
  return status;
}

NTSTATUS UnicodeToUtf8Bytes(char* target, unsigned long targetBytes, unsigned long* resultBytes, const char16_t* source,
                            unsigned long sourceBytes) {
  std::size_t bytes = 0;
  NTSTATUS status = QvUtf16ToUtf8(source, sourceBytes / 2, target, targetBytes, &bytes);
  if (resultBytes != nullptr) *resultBytes = static_cast<unsigned long>(bytes);
  if (status == STATUS_SUCCESS && target != nullptr && bytes < targetBytes) target[bytes] = '\0';
  return status;
}

}  // namespace

NTSTATUS RtlUTF8ToUnicodeN(char16_t* target, unsigned long targetBytes, unsigned long* resultBytes, const char* source,
                           unsigned long sourceBytes) {
  if (source == nullptr) return STATUS_INVALID_PARAMETER_4;
  if (target != nullptr && (targetBytes & 1) != 0) return STATUS_INVALID_PARAMETER_2;
  if (target == nullptr && resultBytes == nullptr) return STATUS_INVALID_PARAMETER;
  return Utf8ToUnicodeBytes(target, targetBytes, resultBytes, source, sourceBytes);
}

NTSTATUS RtlUnicodeToUTF8N(char* target, unsigned long targetBytes, unsigned long* resultBytes, const char16_t* source,
                           unsigned long sourceBytes) {
  if (source == nullptr) return STATUS_INVALID_PARAMETER_4;
  if ((sourceBytes & 1) != 0) return STATUS_INVALID_PARAMETER_5;
  if (target == nullptr && resultBytes == nullptr) return STATUS_INVALID_PARAMETER;
  return UnicodeToUtf8Bytes(target, targetBytes, resultBytes, source, sourceBytes);
}

NTSTATUS RtlMultiByteToUnicodeN(char16_t* target, unsigned long targetBytes, unsigned long* resultBytes,
                                const char* source, unsigned long sourceBytes) {
  if (source == nullptr && sourceBytes != 0) return STATUS_INVALID_PARAMETER_4;
  if (target == nullptr && resultBytes == nullptr) return STATUS_INVALID_PARAMETER;
  return Utf8ToUnicodeBytes(target, targetBytes, resultBytes, source, sourceBytes);
}

NTSTATUS RtlUnicodeToMultiByteN(char* target, unsigned long targetBytes, unsigned long* resultBytes,
                                const char16_t* source, unsigned long sourceBytes) {
  if (source == nullptr && sourceBytes > 1) return STATUS_INVALID_PARAMETER_4;
  if (target == nullptr && resultBytes == nullptr) return STATUS_INVALID_PARAMETER;
  return UnicodeToUtf8Bytes(target, targetBytes, resultBytes, source, sourceBytes);
}

#include "Source/Core/FileType/PeValidation.h"

#include <cstdint>

#include "Source/Core/FileType/ByteReader.h"

namespace {

using Utils::Bytes::Fits;
using Utils::Bytes::Le16;
using Utils::Bytes::Le32;

constexpr std::uint32_t kMinimumDosHeader = 64;
constexpr std::uint32_t kLfanewOffset = 0x3C;
constexpr std::uint32_t kLfanewLimit = 0x0FFFFFFF;
constexpr std::uint32_t kNtHeadersProbe = 0x88;  // bytes read from the NT headers before any size is known
constexpr std::uint32_t kFileHeaderSize = 24;    // signature + file header; the optional header follows
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSizeOfImageLimit = 0x77000000;

// File header fields, from the signature.
constexpr std::uint32_t kNumberOfSections = 6;
constexpr std::uint32_t kSizeOfOptionalHeader = 0x14;

// Optional header fields, from the optional header.
constexpr std::uint32_t kOptMagic = 0;
constexpr std::uint32_t kOptSectionAlignment = 0x20;
constexpr std::uint32_t kOptFileAlignment = 0x24;
constexpr std::uint32_t kOptSizeOfImage = 0x38;

// Section header fields.
constexpr std::uint32_t kSecVirtualSize = 8;
constexpr std::uint32_t kSecVirtualAddress = 12;
constexpr std::uint32_t kSecSizeOfRawData = 16;
constexpr std::uint32_t kSecPointerToRawData = 20;

constexpr bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
constexpr bool Fits32(std::uint64_t v) { return v <= 0xFFFFFFFFu; }

}  // namespace

NTSTATUS SafeAlignUp(std::uint32_t value, std::uint32_t alignment, std::uint32_t* result) {
  if (result == nullptr || !IsPowerOfTwo(alignment)) return STATUS_INVALID_PARAMETER;
  const std::uint64_t sum = std::uint64_t{value} + alignment - 1;
  if (!Fits32(sum)) {
    *result = 0;
    return STATUS_INTEGER_OVERFLOW;
  }
  *result = static_cast<std::uint32_t>(sum) & ~(alignment - 1);
  return STATUS_SUCCESS;
}

NTSTATUS ValidateNtHeaders(const void* data, std::uint32_t length, const std::uint8_t** ntHeaders) {
  if (ntHeaders == nullptr || data == nullptr || reinterpret_cast<std::uintptr_t>(data) == UINTPTR_MAX) {
    return STATUS_INVALID_PARAMETER;
  }
  *ntHeaders = nullptr;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (length < kMinimumDosHeader || bytes[0] != 0x4D || bytes[1] != 0x5A) return STATUS_INVALID_IMAGE_FORMAT;

  const std::uint32_t lfanew = Le32(bytes + kLfanewOffset);
  if (lfanew > kLfanewLimit) return STATUS_INVALID_IMAGE_FORMAT;
  if (!Fits(lfanew, kNtHeadersProbe, length)) return STATUS_BUFFER_TOO_SMALL;

  const std::uint8_t* nt = bytes + lfanew;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return STATUS_INVALID_IMAGE_FORMAT;

  const std::uint8_t* opt = nt + kFileHeaderSize;
  std::uint32_t fullSize = 0;
  std::uint32_t baseSize = 0;
  std::uint32_t rvaCountOffset = 0;
  switch (Le16(opt + kOptMagic)) {
    case 0x10B:
      fullSize = 0xF8;
      baseSize = 0x78;
      rvaCountOffset = 92;
      break;
    case 0x20B:
      fullSize = 0x108;
      baseSize = 0x88;
      rvaCountOffset = 108;
      break;
    default:
      return STATUS_INVALID_IMAGE_FORMAT;
  }

  const std::uint32_t rvaCount = Le32(opt + rvaCountOffset);
  const std::uint64_t needed =
      rvaCount < 16 ? std::uint64_t{lfanew} + baseSize + 8ull * rvaCount : std::uint64_t{lfanew} + fullSize;
  if (length < needed) return STATUS_BUFFER_TOO_SMALL;

  const std::uint32_t fileAlignment = Le32(opt + kOptFileAlignment);
  const std::uint32_t sectionAlignment = Le32(opt + kOptSectionAlignment);
  if (fileAlignment == 0) return STATUS_INVALID_IMAGE_FORMAT;
  if (fileAlignment % 512 != 0 && fileAlignment != sectionAlignment) return STATUS_INVALID_IMAGE_FORMAT;
  if (!IsPowerOfTwo(sectionAlignment) || sectionAlignment < fileAlignment || !IsPowerOfTwo(fileAlignment)) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  if (Le32(opt + kOptSizeOfImage) > kSizeOfImageLimit) return STATUS_INVALID_IMAGE_FORMAT;

  *ntHeaders = nt;
  return STATUS_SUCCESS;
}

NTSTATUS ValidatePartialFileSectionHeaders(const void* data, std::uint32_t available, std::uint32_t fileLength,
                                           const std::uint8_t* ntHeaders) {
  if (data == nullptr || ntHeaders == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The NT headers must be the ones ValidateNtHeaders found inside this buffer.
  if (ntHeaders < bytes) return STATUS_INVALID_PARAMETER;
  const std::uint64_t ntOffset = static_cast<std::uint64_t>(ntHeaders - bytes);
  if (!Fits(ntOffset, kNtHeadersProbe, available)) return STATUS_BUFFER_TOO_SMALL;

  const std::uint8_t* opt = ntHeaders + kFileHeaderSize;
  const std::uint32_t sectionCount = Le16(ntHeaders + kNumberOfSections);
  const std::uint32_t sectionAlignment = Le32(opt + kOptSectionAlignment);
  const std::uint32_t sizeOfImage = Le32(opt + kOptSizeOfImage);
  if (sectionCount == 0 || !IsPowerOfTwo(sectionAlignment)) return STATUS_INVALID_IMAGE_FORMAT;

  const std::uint64_t tableOffset = ntOffset + kFileHeaderSize + Le16(ntHeaders + kSizeOfOptionalHeader);
  const std::uint64_t tableEnd = tableOffset + std::uint64_t{kSectionHeaderSize} * sectionCount;
  if (!Fits32(tableEnd)) return STATUS_INVALID_IMAGE_FORMAT;
  if (tableEnd > available) return STATUS_BUFFER_TOO_SMALL;

  const std::uint8_t* section = bytes + tableOffset;
  std::uint32_t address = Le32(section + kSecVirtualAddress);
  if (!Fits32(std::uint64_t{address} + sectionAlignment) || address % sectionAlignment != 0) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }

  std::uint32_t expectedAddress = address;
  for (std::uint32_t i = 0; i < sectionCount; ++i, section += kSectionHeaderSize) {
    address = Le32(section + kSecVirtualAddress);
    if (i > 0 && address != expectedAddress) return STATUS_INVALID_IMAGE_FORMAT;
    const std::uint64_t end = std::uint64_t{address} + Le32(section + kSecVirtualSize);
    if (!Fits32(end) || !Fits32(end + sectionAlignment)) return STATUS_INVALID_IMAGE_FORMAT;
    const std::uint64_t rawEnd =
        std::uint64_t{Le32(section + kSecPointerToRawData)} + Le32(section + kSecSizeOfRawData);
    if (!Fits32(rawEnd)) return STATUS_INVALID_IMAGE_FORMAT;
    if (rawEnd > fileLength) return STATUS_BUFFER_TOO_SMALL;
    if (!NT_SUCCESS(SafeAlignUp(static_cast<std::uint32_t>(end), sectionAlignment, &expectedAddress))) {
      return STATUS_INVALID_IMAGE_FORMAT;
    }
  }
  return address < sizeOfImage ? STATUS_SUCCESS : STATUS_INVALID_IMAGE_FORMAT;
}

NTSTATUS ValidateSectionHeaders(const void* data, std::uint32_t length, const std::uint8_t* ntHeaders) {
  return ValidatePartialFileSectionHeaders(data, length, length, ntHeaders);
}

NTSTATUS ValidateImageHeaders(const void* data, std::uint32_t length, const std::uint8_t** ntHeaders) {
  NTSTATUS status = ValidateNtHeaders(data, length, ntHeaders);
  if (!NT_SUCCESS(status)) return status;
  status = ValidateSectionHeaders(data, length, *ntHeaders);
  if (!NT_SUCCESS(status)) *ntHeaders = nullptr;
  return status;
}

#include "Source/Core/FileType/FileTypeScan.h"

#include <algorithm>
#include <cstring>

#include "Source/Core/FileType/ByteReader.h"
#include "Source/Core/FileType/PeValidation.h"
#include "Source/Core/Strings/AnsiString.h"

namespace Utils::FileTypeScan {
namespace {

using Bytes::Be32;
using Bytes::Fits;
using Bytes::Le16;
using Bytes::Le32;

constexpr std::uint32_t kZipLocalHeaderSize = 30;
constexpr std::uint32_t kZipSignature = 0x04034B50;
constexpr std::uint32_t kZipCompressedSize = 18;
constexpr std::uint32_t kZipNameLength = 26;
constexpr std::uint32_t kZipExtraLength = 28;
constexpr std::uint16_t kJarExtraMarker = 0xCAFE;
constexpr int kOoxmlHeadersVisited = 5;

constexpr std::uint32_t kMachOFileTypeOffset = 12;
constexpr std::uint32_t kFatArchCountOffset = 4;
constexpr std::uint32_t kFatFirstArchOffset = 16;
constexpr std::uint32_t kFatArchCountLimit = 20;
constexpr std::uint32_t kFatImageOffsetLimit = 0xFFFFFFF0;

// Kinds indexed by `filetype` - 2, for filetypes 2..11; 0xFFFF marks "not this format".
constexpr std::uint16_t kNotThisFormat = 0xFFFF;
constexpr std::uint16_t N = kNotThisFormat;
constexpr std::uint16_t kKinds64[10] = {1, N, N, N, 2, N, 3, N, N, 4};
constexpr std::uint16_t kKinds32[10] = {5, N, N, N, 6, N, 7, N, N, 4};
constexpr std::uint16_t kKindsFat[10] = {5, 0, 0, 0, 6, 0, 7, 0, 0, 4};

std::uint16_t KindOf(const std::uint16_t (&table)[10], std::uint32_t filetype, std::uint16_t other) {
  if (filetype < 2 || filetype > 11) return other;
  return table[filetype - 2];
}

// ASCII case ignored.
bool NameIs(const STRING& name, const char* wanted) {
  STRING text{};
  RtlInitAnsiString(&text, wanted);
  return RtlEqualString(&name, &text, true);
}

bool IsMachOMagic(const std::uint8_t* p) {
  const std::uint32_t magic = Be32(p);
  return magic == 0xCEFAEDFE || magic == 0xCFFAEDFE || magic == 0xFEEDFACE || magic == 0xFEEDFACF;
}

// Thin Mach-O: the format when the filetype is recognised (or the buffer is too short to carry one).
bool MatchThinMachO(const std::uint8_t* data, std::uint32_t length, const std::uint16_t (&table)[10],
                    std::uint16_t* kind) {
  if (length < 16) {
    *kind = 0;
    return true;
  }
  const std::uint16_t k = KindOf(table, Le32(data + kMachOFileTypeOffset), kNotThisFormat);
  if (k == kNotThisFormat) return false;
  *kind = k;
  return true;
}

// Universal image: false when the architecture count rules it out; otherwise the kind of its first
// image when that image can be read, else 0.
bool MatchFatMachO(const std::uint8_t* data, std::uint32_t length, std::uint16_t* kind) {
  *kind = 0;
  if (length >= 16 && Be32(data + kFatArchCountOffset) >= kFatArchCountLimit) return false;
  if (length < 20) return true;
  const std::uint32_t imageOffset = Be32(data + kFatFirstArchOffset);
  if (imageOffset >= kFatImageOffsetLimit || !Fits(imageOffset, 16, length)) return true;
  const std::uint8_t* image = data + imageOffset;
  if (!IsMachOMagic(image)) return true;
  // The image's filetype is taken as stored, whatever the image's byte order.
  *kind = KindOf(kKindsFat, Le32(image + kMachOFileTypeOffset), 0);
  return true;
}

FileFormatType ZipFamily(std::uint32_t mask, const std::uint8_t* data, std::uint32_t length) {
  const std::uint8_t* first = GetNextZipFileHeader(data, length, nullptr);
  if (first == nullptr) return FileFormatType::Unknown;
  if ((mask & FileFormatBit(FileFormatType::Jar)) != 0 && IsJarFile(data, length)) return FileFormatType::Jar;
  if ((mask & FileFormatBit(FileFormatType::Ooxml)) != 0 && IsOoxmlFile(data, length)) return FileFormatType::Ooxml;
  return FileFormatType::Zip;
}

}  // namespace

bool FastScanForFileType(FileFormatType format, const std::uint8_t* data, std::uint32_t length, std::uint32_t offset) {
  const auto index = static_cast<std::uint32_t>(format);
  if (index >= kFileFormatCount) return false;
  const auto& magic = FileTypeMagic::g_FastFileTypeData[index];
  const std::uint64_t begin = std::max<std::uint64_t>(magic.offset, offset);
  const std::uint64_t end =
      std::min<std::uint64_t>(std::uint64_t{magic.offset} + magic.length, std::uint64_t{offset} + length);
  if (begin >= end) return magic.length == 0;
  if (data == nullptr) return false;
  return std::memcmp(data + (begin - offset), magic.magic + (begin - magic.offset), end - begin) == 0;
}

std::uint32_t FastScanForFileTypes(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset) {
  if (std::uint64_t{offset} + length > 0xFFFFFFFFu) return 0;
  std::uint32_t mask = 0;
  for (std::uint32_t format = 1; format < kFileFormatCount; ++format) {
    if (FastScanForFileType(static_cast<FileFormatType>(format), data, length, offset)) mask |= 1u << format;
  }
  return mask;
}

bool IsDataPossibleType(std::uint32_t mask, FileFormatType format, const std::uint8_t* data, std::uint32_t length) {
  return (mask & FileFormatBit(format)) != 0 && FastScanForFileType(format, data, length, 0);
}

bool IsPeFile(const std::uint8_t* data, std::uint32_t length) {
  const std::uint8_t* nt = nullptr;
  const NTSTATUS status = ValidateImageHeaders(data, length, &nt);
  return NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL;
}

const std::uint8_t* GetNextZipFileHeader(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* previous) {
  if (data == nullptr) return nullptr;
  std::uint64_t offset = 0;
  if (previous != nullptr) {
    if (previous < data || previous >= data + length) return nullptr;
    const std::uint64_t at = static_cast<std::uint64_t>(previous - data);
    if (!Fits(at, kZipLocalHeaderSize, length)) return nullptr;
    const std::uint64_t distance = std::uint64_t{kZipLocalHeaderSize} + Le16(previous + kZipNameLength) +
                                   Le16(previous + kZipExtraLength) + Le32(previous + kZipCompressedSize);
    if (distance >= length - at) return nullptr;
    offset = at + distance;
  }
  if (!Fits(offset, kZipLocalHeaderSize, length)) return nullptr;
  const std::uint8_t* header = data + offset;
  if (Le32(header) != kZipSignature) return nullptr;
  const std::uint32_t nameLength = Le16(header + kZipNameLength);
  const std::uint32_t extraLength = Le16(header + kZipExtraLength);
  const std::uint64_t nameOffset = offset + kZipLocalHeaderSize;
  if (nameLength == 0 || !Fits(nameOffset, nameLength, length)) return nullptr;
  if (extraLength != 0 && (extraLength <= 3 || !Fits(nameOffset + nameLength, 4, length))) return nullptr;
  return header;
}

void ExtractZipData(const std::uint8_t* header, STRING* name, const std::uint8_t** extra, std::uint16_t* extraLength) {
  const std::uint16_t nameLength = Le16(header + kZipNameLength);
  name->Length = nameLength;
  name->MaximumLength = nameLength;
  name->Buffer = const_cast<char*>(reinterpret_cast<const char*>(header + kZipLocalHeaderSize));
  *extraLength = Le16(header + kZipExtraLength);
  *extra = header + kZipLocalHeaderSize + nameLength;
}

bool IsJarFile(const std::uint8_t* data, std::uint32_t length) {
  const std::uint8_t* header = GetNextZipFileHeader(data, length, nullptr);
  if (header == nullptr) return false;
  STRING name{};
  const std::uint8_t* extra = nullptr;
  std::uint16_t extraLength = 0;
  ExtractZipData(header, &name, &extra, &extraLength);
  constexpr std::uint16_t kMetaInfLength = 9;
  if (name.Length > 8 && NameIs(STRING{kMetaInfLength, kMetaInfLength, name.Buffer}, "META-INF/")) return true;
  // A valid header with an extra field has its first four extra bytes inside the data.
  return extraLength != 0 && Le16(extra) == kJarExtraMarker;
}

bool IsOoxmlFile(const std::uint8_t* data, std::uint32_t length) {
  const std::uint8_t* header = nullptr;
  for (int visited = 0; visited < kOoxmlHeadersVisited; ++visited) {
    header = GetNextZipFileHeader(data, length, header);
    if (header == nullptr) return false;
    STRING name{};
    const std::uint8_t* extra = nullptr;
    std::uint16_t extraLength = 0;
    ExtractZipData(header, &name, &extra, &extraLength);
    if (NameIs(name, "[Content_Types].xml") || NameIs(name, "_rels/.rels")) return true;
  }
  return false;
}

bool IsMachOFile(const std::uint8_t* data, std::uint32_t length, bool universal) {
  if (length < 16) return true;
  if (data == nullptr) return false;
  if (universal) return Be32(data + kFatArchCountOffset) < kFatArchCountLimit;
  const std::uint32_t filetype = Le32(data + kMachOFileTypeOffset);
  return filetype == kMachOExecute || filetype == kMachODylib || filetype == kMachOBundle ||
         filetype == kMachOKextBundle;
}

FileFormatType DeepScanForFileType(const std::uint8_t* data, std::uint32_t length, std::uint32_t mask,
                                   std::uint16_t* kind) {
  std::uint16_t ignored = 0;
  if (kind == nullptr) kind = &ignored;
  *kind = 0;
  if (data == nullptr) length = 0;
  if (mask == 0) mask = 0xFFFFFFFFu;
  auto possible = [&](FileFormatType format) { return IsDataPossibleType(mask, format, data, length); };

  if (possible(FileFormatType::Pe) && IsPeFile(data, length)) return FileFormatType::Pe;
  for (auto format : {FileFormatType::Pdf, FileFormatType::Ole, FileFormatType::Rtf}) {
    if (possible(format)) return format;
  }
  if (possible(FileFormatType::Zip)) {
    const FileFormatType zip = ZipFamily(mask, data, length);
    if (zip != FileFormatType::Unknown) return zip;
  }
  for (auto format : {FileFormatType::Rar, FileFormatType::Dmp, FileFormatType::SevenZip, FileFormatType::Cab}) {
    if (possible(format)) return format;
  }
  std::uint16_t machKind = 0;
  if (possible(FileFormatType::MachO64) && MatchThinMachO(data, length, kKinds64, &machKind)) {
    *kind = machKind;
    return FileFormatType::MachO64;
  }
  if (possible(FileFormatType::MachO32) && MatchThinMachO(data, length, kKinds32, &machKind)) {
    *kind = machKind;
    return FileFormatType::MachO32;
  }
  if (possible(FileFormatType::MachOFat) && MatchFatMachO(data, length, &machKind)) {
    *kind = machKind;
    return FileFormatType::MachOFat;
  }
  for (auto format : {FileFormatType::Tar, FileFormatType::Xar, FileFormatType::BZip2, FileFormatType::Script}) {
    if (possible(format)) return format;
  }
  return FileFormatType::Unknown;
}

}  // namespace Utils::FileTypeScan

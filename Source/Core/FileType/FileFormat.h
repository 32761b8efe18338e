#pragma once
// The file formats recognised from a file's first bytes, their magic numbers and the file-written
// event that reports each of them.

#include <cstdint>

namespace Utils {

enum class FileFormatType : std::uint32_t {
  Unknown = 0,
  Pe = 1,
  Pdf = 2,
  Ole = 3,
  Rtf = 4,
  Zip = 5,
  Jar = 6,
  Ooxml = 7,
  Rar = 8,
  Dmp = 9,
  SevenZip = 10,
  Cab = 11,
  MachO64 = 12,
  MachO32 = 13,
  MachOFat = 14,
  Tar = 15,
  Xar = 16,
  BZip2 = 17,
  Script = 18,
};

inline constexpr std::uint32_t kFileFormatCount = 19;

constexpr std::uint32_t FileFormatBit(FileFormatType format) { return 1u << static_cast<std::uint32_t>(format); }

namespace FileTypeMagic {

struct FastFileTypeData {
  const std::uint8_t* magic;
  std::uint16_t offset;  // where the magic sits in the file
  std::uint16_t length;
};

// Indexed by FileFormatType.
extern const FastFileTypeData g_FastFileTypeData[kFileFormatCount];

}  // namespace FileTypeMagic

// One row per format: the file-written event and its flags. `hashFlag` asks the caller to add the
// file's SHA-256 digest to the event.
struct FileWrittenEventRow {
  FileFormatType format;
  std::uint32_t eventId;
  std::uint8_t hashFlag;
  std::uint8_t flag2;
  std::uint8_t flag3;
  std::uint8_t flag4;
};

extern const FileWrittenEventRow g_FileWrittenEventTable[kFileFormatCount];

// Mach-O `filetype` values that are recognised.
inline constexpr std::uint32_t kMachOExecute = 2;
inline constexpr std::uint32_t kMachODylib = 6;
inline constexpr std::uint32_t kMachOBundle = 8;
inline constexpr std::uint32_t kMachOKextBundle = 11;

}  // namespace Utils

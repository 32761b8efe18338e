#include "Source/Core/FileType/FileFormat.h"

namespace Utils {
namespace {

constexpr std::uint8_t kPe[] = {0x4D, 0x5A};
constexpr std::uint8_t kPdf[] = {0x25, 0x50, 0x44, 0x46};
constexpr std::uint8_t kOle[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint8_t kRtf[] = {0x7B, 0x5C, 0x72, 0x74, 0x66};
constexpr std::uint8_t kZip[] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::uint8_t kRar[] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
constexpr std::uint8_t kDmp[] = {0x4D, 0x44, 0x4D, 0x50, 0x93, 0xA7};
constexpr std::uint8_t kSevenZip[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint8_t kCab[] = {0x4D, 0x53, 0x43, 0x46, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint8_t kMachO64[] = {0xCF, 0xFA, 0xED, 0xFE};
constexpr std::uint8_t kMachO32[] = {0xCE, 0xFA, 0xED, 0xFE};
constexpr std::uint8_t kMachOFat[] = {0xCA, 0xFE, 0xBA, 0xBE};
constexpr std::uint8_t kTar[] = {0x75, 0x73, 0x74, 0x61, 0x72};
constexpr std::uint8_t kXar[] = {0x78, 0x61, 0x72, 0x21};
constexpr std::uint8_t kBZip2[] = {0x42, 0x5A, 0x68};
constexpr std::uint8_t kScript[] = {0x23, 0x21};

template <std::size_t N>
constexpr FileTypeMagic::FastFileTypeData Magic(const std::uint8_t (&bytes)[N], std::uint16_t offset = 0) {
  return {bytes, offset, static_cast<std::uint16_t>(N)};
}

}  // namespace

namespace FileTypeMagic {

const FastFileTypeData g_FastFileTypeData[kFileFormatCount] = {
    {nullptr, 0, 0},  Magic(kPe),       Magic(kPdf), Magic(kOle),      Magic(kRtf),    Magic(kZip),     Magic(kZip),
    Magic(kZip),      Magic(kRar),      Magic(kDmp), Magic(kSevenZip), Magic(kCab),    Magic(kMachO64), Magic(kMachO32),
    Magic(kMachOFat), Magic(kTar, 257), Magic(kXar), Magic(kBZip2),    Magic(kScript),
};

}  // namespace FileTypeMagic

const FileWrittenEventRow g_FileWrittenEventTable[kFileFormatCount] = {
    {FileFormatType::Unknown, 0x10800472, 0, 0, 0, 0},  {FileFormatType::Pe, 0x11000237, 1, 1, 1, 1},
    {FileFormatType::Pdf, 0x108001E6, 0, 0, 0, 0},      {FileFormatType::Ole, 0x108001E7, 0, 0, 0, 0},
    {FileFormatType::Rtf, 0x108001E8, 0, 0, 0, 0},      {FileFormatType::Zip, 0x108001E9, 0, 0, 0, 0},
    {FileFormatType::Jar, 0x110001EA, 1, 0, 0, 0},      {FileFormatType::Ooxml, 0x108001EB, 0, 0, 0, 0},
    {FileFormatType::Rar, 0x108001EC, 0, 0, 0, 0},      {FileFormatType::Dmp, 0x108001ED, 0, 0, 0, 0},
    {FileFormatType::SevenZip, 0x10800236, 0, 0, 0, 0}, {FileFormatType::Cab, 0x10800304, 0, 0, 0, 0},
    {FileFormatType::MachO64, 0x11800347, 1, 0, 0, 0},  {FileFormatType::MachO32, 0x11800347, 1, 0, 0, 0},
    {FileFormatType::MachOFat, 0x11800347, 1, 0, 0, 0}, {FileFormatType::Tar, 0x10800348, 0, 0, 0, 0},
    {FileFormatType::Xar, 0x10800349, 0, 0, 0, 0},      {FileFormatType::BZip2, 0x1080034A, 0, 0, 0, 0},
    {FileFormatType::Script, 0x11000278, 1, 0, 0, 0},
};

}  // namespace Utils

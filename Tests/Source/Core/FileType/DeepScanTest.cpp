#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Source/Core/FileType/FileTypeScan.h"
#include "Tests/Source/Core/FileType/FileTypeSamples.h"

namespace {

using namespace FileTypeSamples;
using Utils::FileFormatBit;
using Utils::FileFormatType;
namespace Scan = Utils::FileTypeScan;

struct Result {
  FileFormatType format;
  std::uint16_t kind;
};

Result Deep(const Bytes& b, std::uint32_t mask = 0) {
  std::uint16_t kind = 0xBEEF;
  const auto format = Scan::DeepScanForFileType(b.data(), static_cast<std::uint32_t>(b.size()), mask, &kind);
  return {format, kind};
}

Bytes Tar() {
  Bytes b(512, 0);
  std::memcpy(b.data() + 257, "ustar", 5);
  return b;
}

TEST(DeepScan, EachMagicGivesItsFormat) {
  const struct {
    const char* name;
    Bytes bytes;
    FileFormatType expected;
  } cases[] = {
      {"pe", Pe{}.Build(), FileFormatType::Pe},
      {"pdf", WithMagic({0x25, 0x50, 0x44, 0x46}), FileFormatType::Pdf},
      {"ole", WithMagic({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), FileFormatType::Ole},
      {"rtf", WithMagic({0x7B, 0x5C, 0x72, 0x74, 0x66}), FileFormatType::Rtf},
      {"zip", Zip({{"a.txt", {}, 3}}), FileFormatType::Zip},
      {"rar", WithMagic({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}), FileFormatType::Rar},
      {"dmp", WithMagic({0x4D, 0x44, 0x4D, 0x50, 0x93, 0xA7}), FileFormatType::Dmp},
      {"7z", WithMagic({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}), FileFormatType::SevenZip},
      {"cab", WithMagic({0x4D, 0x53, 0x43, 0x46, 0, 0, 0, 0}), FileFormatType::Cab},
      {"macho64", MachO(true, 2), FileFormatType::MachO64},
      {"macho32", MachO(false, 2), FileFormatType::MachO32},
      {"fat", Fat(2, MachO(true, 2)), FileFormatType::MachOFat},
      {"tar", Tar(), FileFormatType::Tar},
      {"xar", WithMagic({0x78, 0x61, 0x72, 0x21}), FileFormatType::Xar},
      {"bzip2", WithMagic({0x42, 0x5A, 0x68}), FileFormatType::BZip2},
      {"script", WithMagic({0x23, 0x21, '/', 'b'}), FileFormatType::Script},
      {"nothing", WithMagic({1, 2, 3}), FileFormatType::Unknown},
      {"empty", Bytes{}, FileFormatType::Unknown},
      // MZ without valid headers is not PE; nothing else matches.
      {"mz only", WithMagic({0x4D, 0x5A}, 200), FileFormatType::Unknown},
      // A ZIP magic without a valid local header falls through to the later formats.
      {"zip magic, bad header", WithMagic({0x50, 0x4B, 0x03, 0x04}, 20), FileFormatType::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(Deep(c.bytes).format, c.expected) << c.name;
}

TEST(DeepScan, PeCutInsideTheSectionTableIsStillPe) {
  Pe pe;
  Bytes b = pe.Build();
  b.resize(pe.Section(1) + 10);
  EXPECT_EQ(Deep(b).format, FileFormatType::Pe);
  b = pe.Build();
  b[Pe::kNt] = 'X';
  EXPECT_EQ(Deep(b).format, FileFormatType::Unknown);
}

TEST(DeepScan, MaskSelectsFormats) {
  EXPECT_EQ(Deep(Pe{}.Build(), FileFormatBit(FileFormatType::Pdf)).format, FileFormatType::Unknown);
  EXPECT_EQ(Deep(WithMagic({0x25, 0x50, 0x44, 0x46}), FileFormatBit(FileFormatType::Pdf)).format, FileFormatType::Pdf);
  // Jar and Ooxml only refine Zip: without the Zip bit the archive is not looked at.
  const Bytes jar = Zip({{"META-INF/MANIFEST.MF", {}, 0}});
  EXPECT_EQ(Deep(jar, FileFormatBit(FileFormatType::Jar)).format, FileFormatType::Unknown);
}

TEST(DeepScan, ZipRefinement) {
  const std::uint32_t zipOnly = FileFormatBit(FileFormatType::Zip);
  const std::uint32_t zipJar = zipOnly | FileFormatBit(FileFormatType::Jar);
  const std::uint32_t zipOoxml = zipOnly | FileFormatBit(FileFormatType::Ooxml);
  const struct {
    const char* name;
    Bytes bytes;
    std::uint32_t mask;
    FileFormatType expected;
  } cases[] = {
      {"meta-inf with jar bit", Zip({{"META-INF/MANIFEST.MF", {}, 4}}), zipJar, FileFormatType::Jar},
      {"meta-inf any case", Zip({{"meta-inf/x", {}, 0}}), zipJar, FileFormatType::Jar},
      {"meta-inf with zip bit only", Zip({{"META-INF/MANIFEST.MF", {}, 4}}), zipOnly, FileFormatType::Zip},
      {"name of exactly 8 bytes", Zip({{"META-INF", {}, 0}}), zipJar, FileFormatType::Zip},
      {"cafe extra", Zip({{"a.class", {0xFE, 0xCA, 0, 0}, 0}}), zipJar, FileFormatType::Jar},
      {"other extra", Zip({{"a.class", {0xFF, 0xCA, 0, 0}, 0}}), zipJar, FileFormatType::Zip},
      {"content types first", Zip({{"[Content_Types].xml", {}, 9}}), zipOoxml, FileFormatType::Ooxml},
      {"rels fifth", Zip({{"a", {}, 1}, {"b", {}, 2}, {"c", {}, 0}, {"d", {}, 5}, {"_RELS/.RELS", {}, 1}}), zipOoxml,
       FileFormatType::Ooxml},
      {"content types sixth",
       Zip({{"a", {}, 1}, {"b", {}, 2}, {"c", {}, 0}, {"d", {}, 5}, {"e", {}, 1}, {"[Content_Types].xml", {}, 1}}),
       zipOoxml, FileFormatType::Zip},
      {"name only a prefix", Zip({{"[Content_Types].xml.bak", {}, 0}}), zipOoxml, FileFormatType::Zip},
      {"all bits, jar wins", Zip({{"META-INF/", {}, 0}, {"_rels/.rels", {}, 0}}), 0, FileFormatType::Jar},
      {"extra field of 2 bytes is invalid", Zip({{"a", {1, 2}, 0}}), zipJar, FileFormatType::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(Deep(c.bytes, c.mask).format, c.expected) << c.name;
}

TEST(DeepScan, ZipHeaderWalkStopsAtTheData) {
  // The second entry's declared size reaches exactly the end: no third header is looked for.
  Bytes b = Zip({{"a", {}, 0}, {"b", {}, 0}});
  const std::uint8_t* first = Scan::GetNextZipFileHeader(b.data(), static_cast<std::uint32_t>(b.size()), nullptr);
  ASSERT_EQ(first, b.data());
  const std::uint8_t* second = Scan::GetNextZipFileHeader(b.data(), static_cast<std::uint32_t>(b.size()), first);
  ASSERT_EQ(second, b.data() + 31);
  EXPECT_EQ(Scan::GetNextZipFileHeader(b.data(), static_cast<std::uint32_t>(b.size()), second), nullptr);
  // A compressed size that points past the end gives no next header.
  PutLe32(b, 18, 0xFFFFFFF0);
  EXPECT_EQ(Scan::GetNextZipFileHeader(b.data(), static_cast<std::uint32_t>(b.size()), first), nullptr);
  // A name that runs past the data makes the header invalid.
  Bytes cut = Zip({{"long-name.txt", {}, 0}});
  cut.resize(35);
  EXPECT_EQ(Scan::GetNextZipFileHeader(cut.data(), static_cast<std::uint32_t>(cut.size()), nullptr), nullptr);
}

TEST(DeepScan, MachOKinds) {
  const struct {
    const char* name;
    Bytes bytes;
    FileFormatType format;
    std::uint16_t kind;
  } cases[] = {
      {"64 execute", MachO(true, 2), FileFormatType::MachO64, 1},
      {"64 dylib", MachO(true, 6), FileFormatType::MachO64, 2},
      {"64 bundle", MachO(true, 8), FileFormatType::MachO64, 3},
      {"64 kext", MachO(true, 11), FileFormatType::MachO64, 4},
      {"64 object is not Mach-O 64", MachO(true, 1), FileFormatType::Unknown, 0},
      {"32 execute", MachO(false, 2), FileFormatType::MachO32, 5},
      {"32 dylib", MachO(false, 6), FileFormatType::MachO32, 6},
      {"32 bundle", MachO(false, 8), FileFormatType::MachO32, 7},
      {"32 kext", MachO(false, 11), FileFormatType::MachO32, 4},
      {"32 core file", MachO(false, 4), FileFormatType::Unknown, 0},
      {"short 64 head", Bytes{0xCF, 0xFA, 0xED, 0xFE, 7, 0, 0, 1}, FileFormatType::MachO64, 0},
      {"fat with 64 execute", Fat(2, MachO(true, 2)), FileFormatType::MachOFat, 5},
      {"fat with 32 dylib", Fat(1, MachO(false, 6)), FileFormatType::MachOFat, 6},
      {"fat with 64 bundle", Fat(1, MachO(true, 8)), FileFormatType::MachOFat, 7},
      {"fat with kext", Fat(1, MachO(true, 11)), FileFormatType::MachOFat, 4},
      {"fat with object", Fat(1, MachO(true, 1)), FileFormatType::MachOFat, 0},
      {"fat with 20 archs", Fat(20, MachO(true, 2)), FileFormatType::Unknown, 0},
      {"fat with image not Mach-O", Fat(1, WithMagic({1, 2, 3, 4}, 16)), FileFormatType::MachOFat, 0},
      {"fat of 18 bytes", Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       FileFormatType::MachOFat, 0},
  };
  for (const auto& c : cases) {
    const Result r = Deep(c.bytes);
    EXPECT_EQ(r.format, c.format) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name;
  }
  // First image offset past the buffer, or at the limit: kind 0, no read outside.
  Bytes b = Fat(1, MachO(true, 2));
  PutBe32(b, 16, static_cast<std::uint32_t>(b.size() - 15));
  EXPECT_EQ(Deep(b).kind, 0);
  PutBe32(b, 16, 0xFFFFFFF0);
  EXPECT_EQ(Deep(b).kind, 0);
}

TEST(DeepScan, UniversalHeadWithManyArchitecturesFallsThroughToTar) {
  Bytes b = Tar();
  PutBe32(b, 0, 0xCAFEBABE);
  PutBe32(b, 4, 40);
  EXPECT_EQ(Deep(b).format, FileFormatType::Tar);
}

TEST(FastScan, WindowsAndOffsets) {
  const Bytes tar = Tar();
  // Bytes 257..261 of a tar file, handed over at file offset 257.
  EXPECT_EQ(Scan::FastScanForFileTypes(tar.data() + 257, 5, 257), FileFormatBit(FileFormatType::Tar));
  // A window that covers only part of a magic matches on the covered part.
  const std::uint8_t pdfTail[] = {0x44, 0x46};
  EXPECT_TRUE(Scan::FastScanForFileType(FileFormatType::Pdf, pdfTail, 2, 2));
  EXPECT_FALSE(Scan::FastScanForFileType(FileFormatType::Pdf, pdfTail, 2, 1));
  // A window past a magic does not match it; the empty magic of Unknown always does.
  EXPECT_FALSE(Scan::FastScanForFileType(FileFormatType::Pdf, pdfTail, 2, 100));
  EXPECT_TRUE(Scan::FastScanForFileType(FileFormatType::Unknown, pdfTail, 2, 100));
  // The three ZIP formats share one magic.
  const Bytes zip = Zip({{"a", {}, 0}});
  EXPECT_EQ(
      Scan::FastScanForFileTypes(zip.data(), static_cast<std::uint32_t>(zip.size()), 0),
      FileFormatBit(FileFormatType::Zip) | FileFormatBit(FileFormatType::Jar) | FileFormatBit(FileFormatType::Ooxml));
  // offset + length beyond 32 bits gives nothing.
  EXPECT_EQ(Scan::FastScanForFileTypes(zip.data(), 16, 0xFFFFFFF8), 0u);
}

}  // namespace

#include "Source/Core/Quarantine/QuarantineFormat.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineTest;

std::vector<std::uint8_t> Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A metadata file of `version` with the header that version has, a path of `pathLength` bytes and, for
// version 3, `attributeLength` stated and `attributeBytes` present.
std::vector<std::uint8_t> Metadata(std::uint32_t version, std::uint32_t pathLength, std::uint32_t attributeLength = 0,
                                   std::size_t attributeBytes = 0) {
  std::vector<std::uint8_t> bytes = {'Q', 'V', 'Q', 'F'};
  auto append = [&](const std::vector<std::uint8_t>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); };
  append(Le32(version));
  append(Le32(0));  // total size: ignored
  append(Le32(1));  // state
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  append(Le32(84));
  append(Le32(pathLength));
  append(Le32(0x05060708)), append(Le32(0x01020304));  // quarantine time
  append(Le32(0x15161718)), append(Le32(0x11121314));  // state time
  if (version >= 2) append({0x17, 0x10, 0, 0}), append(Le32(0xC0000001));
  if (version >= 3) append(Le32(attributeLength));
  for (std::uint32_t i = 0; i < pathLength; ++i) bytes.push_back(i % 2 == 0 ? 'p' : 0);
  bytes.insert(bytes.end(), attributeBytes, 0xAB);
  return bytes;
}

TEST(QuarantineFormat, MetadataVersionsPathsAndAttributesAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    NTSTATUS status;
  };
  std::vector<std::uint8_t> data = {'Q', 'V', 'Q', 'D', 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> otherMagic = Metadata(3, 4);
  otherMagic[3] = 'X';
  std::vector<std::uint8_t> shortHeader = Metadata(3, 4);
  shortHeader.resize(83);
  std::vector<std::uint8_t> eleven = Metadata(3, 4);
  eleven.resize(11);
  std::vector<std::uint8_t> shortPath = Metadata(3, 8);
  shortPath.pop_back();
  const Case cases[] = {
      {"version 1", Metadata(1, 4), STATUS_SUCCESS},
      {"version 2", Metadata(2, 4), STATUS_SUCCESS},
      {"version 3", Metadata(3, 4, 12, 12), STATUS_SUCCESS},
      {"version 3, longest path", Metadata(3, 520), STATUS_SUCCESS},
      {"version 0", Metadata(0, 4), STATUS_QV_END_OF_FILE},
      {"version 4", Metadata(4, 4), STATUS_QV_END_OF_FILE},
      {"path length 0", Metadata(3, 0), STATUS_QV_END_OF_FILE},
      {"path length 521", Metadata(3, 521), STATUS_QV_END_OF_FILE},
      {"path length 522", Metadata(3, 522), STATUS_QV_END_OF_FILE},
      {"odd path length", Metadata(3, 5), STATUS_QV_END_OF_FILE},
      {"path longer than the file", shortPath, STATUS_QV_END_OF_FILE},
      {"attributes longer than the file", Metadata(3, 4, 12, 11), STATUS_QV_END_OF_FILE},
      {"attributes over the cap", Metadata(3, 4, 257, 257), STATUS_QV_END_OF_FILE},
      {"attributes at the cap", Metadata(3, 4, 256, 256), STATUS_SUCCESS},
      {"huge attribute length", Metadata(3, 4, 0xFFFFFFFF, 0), STATUS_QV_END_OF_FILE},
      {"short header", shortHeader, STATUS_QV_END_OF_FILE},
      {"eleven bytes", eleven, STATUS_QV_END_OF_FILE},
      {"other magic", otherMagic, STATUS_QV_END_OF_FILE},
      {"a data file", data, STATUS_INVALID_PARAMETER_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUARANTINE_METADATA parsed{};
    EXPECT_EQ(ParseQuarantineMetadata(c.bytes.data(), c.bytes.size(), &parsed), c.status);
  }
}

TEST(QuarantineFormat, OlderVersionsHaveNoAttributesAndVersionOneNoDetailOrStatus) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    SCOPED_TRACE(version);
    const auto bytes = Metadata(version, 4, 12, 12);
    QUARANTINE_METADATA parsed{};
    ASSERT_EQ(ParseQuarantineMetadata(bytes.data(), bytes.size(), &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.QuarantineTime, 0x0102030405060708u);
    EXPECT_EQ(parsed.StateTime, 0x1112131415161718u);
    EXPECT_EQ(parsed.Detail, version == 1 ? 0 : 0x1017);
    EXPECT_EQ(parsed.Status, version == 1 ? 0 : static_cast<NTSTATUS>(0xC0000001));
    EXPECT_EQ(parsed.AttributeLength, version == 3 ? 12u : 0u);
    // The path follows the version's own header whatever the stated offset.
    EXPECT_EQ(parsed.Path, bytes.data() + (version == 1 ? 72 : version == 2 ? 80 : 84));
    EXPECT_EQ(parsed.Path[0], 'p');
  }
}

TEST(QuarantineFormat, VersionThreeIsWrittenByteForByte) {
  const std::u16string folder = u"/q/";
  const std::u16string path = u"/a";
  const UNICODE_STRING folderText = View(folder), pathText = View(path);
  Hash hash = HashOf(0);
  const std::uint8_t attributes[12] = {0xF5, 0x01, 0, 0, 0x14, 0, 0, 0, 0xA4, 0x81, 0, 0};
  QUARANTINE_INFO* info = BuildQuarantineInfo(&folderText, &pathText, hash.data(), 12, attributes);
  ASSERT_NE(info, nullptr);
  info->State = 1;
  info->QuarantineTime = 0x0102030405060708;
  info->StateTime = 0x1112131415161718;
  info->Detail = 0x1017;
  info->Status = static_cast<NTSTATUS>(0xC0000001);
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  std::size_t size = 0;
  ASSERT_EQ(SerializeQuarantineMetadata(info, bytes, sizeof bytes, &size), STATUS_SUCCESS);
  std::vector<std::uint8_t> expected = {'Q', 'V', 'Q', 'F', 3, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  const std::vector<std::uint8_t> rest = {
      84,   0,    0,    0,    4,    0,    0,    0,                  // path offset, path length
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,               // quarantine time
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,               // state time
      0x17, 0x10, 0,    0,    0x01, 0,    0,    0xC0, 12, 0, 0, 0,  // detail, 0, status, attribute length
      '/',  0,    'a',  0,                                          // path
      0xF5, 0x01, 0,    0,    0x14, 0,    0,    0,    0xA4, 0x81, 0, 0};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), expected);

  QUARANTINE_METADATA parsed{};
  ASSERT_EQ(ParseQuarantineMetadata(bytes, size, &parsed), STATUS_SUCCESS);
  EXPECT_EQ(parsed.State, 1u);
  EXPECT_EQ(std::memcmp(parsed.Attributes, attributes, 12), 0);
  FreeQuarantineInfoList(info);
}

TEST(QuarantineFormat, NamesAreTheHashThePathCrcAndTheSuffix) {
  Hash hash = HashOf(0xF0);
  const std::u16string a = u"/Users/x/a.bin", b = u"/Users/x/b.bin";
  const UNICODE_STRING aText = View(a), bText = View(b);
  char16_t nameA[kQuarantineMetadataNameChars], nameB[kQuarantineMetadataNameChars];
  BuildQuarantineMetadataFileName(hash.data(), &aText, nameA);
  BuildQuarantineMetadataFileName(hash.data(), &bText, nameB);
  const std::string textA(nameA, nameA + kQuarantineMetadataNameChars);
  const std::string textB(nameB, nameB + kQuarantineMetadataNameChars);
  // Same content from two paths: the first 64 characters (the hash) agree, the CRC differs.
  EXPECT_EQ(textA.substr(0, 64), textB.substr(0, 64));
  EXPECT_NE(textA, textB);
  EXPECT_EQ(textA.substr(0, 8), "f0f1f2f3");
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(a.data()), static_cast<uInt>(a.size() * 2));
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%02x%02x%02x%02x", static_cast<unsigned>(crc & 0xFF),
                static_cast<unsigned>(crc >> 8 & 0xFF), static_cast<unsigned>(crc >> 16 & 0xFF),
                static_cast<unsigned>(crc >> 24 & 0xFF));
  EXPECT_EQ(textA.substr(64), std::string("_") + crcText + "_quarantine.qvq");
}

TEST(QuarantineFormat, DataHeaderNeedsTheMagicAndANonNegativeSize) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    NTSTATUS status;
    std::uint16_t detail;
    std::uint64_t size;
  };
  const Case cases[] = {
      {{'Q', 'V', 'Q', 'D', 5, 0, 0, 0, 0, 0, 0, 0}, STATUS_SUCCESS, 0, 5},
      {{'Q', 'V', 'Q', 'D', 0, 0, 0, 0, 0, 0, 0, 0x80}, STATUS_QV_END_OF_FILE, 0x2007, 0},
      {{'Q', 'V', 'Q', 'D', 5, 0, 0}, STATUS_QV_END_OF_FILE, 0x2007, 0},
      {{'Q', 'V', 'Q'}, STATUS_QV_END_OF_FILE, 0x2005, 0},
      {{'Q', 'V', 'Q', 'F', 5, 0, 0, 0, 0, 0, 0, 0}, STATUS_QV_END_OF_FILE, 0x2005, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t size = 0;
    std::uint16_t detail = 0;
    EXPECT_EQ(ParseQuarantineDataHeader(c.bytes.data(), c.bytes.size(), &size, &detail), c.status);
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(size, c.size);
  }
}

}  // namespace

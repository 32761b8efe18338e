#include "Source/Engine/Update/ManifestFormat.h"

#include "Tests/Source/Engine/Update/ManifestBuilder.h"

#include <gtest/gtest.h>

namespace Actors::Update {
namespace {

using Testing::BuildManifest;
using Testing::GetU32;
using Testing::PutU16;
using Testing::PutU32;
using Testing::RecordSpec;

constexpr std::size_t r0 = kHeaderV2Size;                // first record
constexpr std::size_t r1 = kHeaderV2Size + kRecordSize;  // second record

TEST(ManifestFormat, ValidVersion2IsReadFieldByField) {
  RecordSpec second;
  second.flags = 0;
  second.target = "other";
  second.further = "xyz";
  auto image = BuildManifest(2, {RecordSpec{}, second});
  ASSERT_EQ(ValidateManifestV2(image), STATUS_SUCCESS);
  ManifestView view(image);
  ASSERT_EQ(view.RecordCount(), 2);
  EXPECT_EQ(view.Flags(0), kRecordFlagDownload);
  EXPECT_EQ(view.CompletionEventId(0), 0x100004DFu);
  EXPECT_EQ(view.Port(0), 443);
  EXPECT_EQ(view.Text(0, kServer), "files.example");
  EXPECT_EQ(view.Text(0, kTargetName), "QvD123.pkg.enc");
  EXPECT_EQ(view.Blob(0, kInitializationVector).size(), 16u);
  EXPECT_TRUE(view.Blob(0, kFurtherBlob).empty());
  EXPECT_EQ(view.Text(1, kTargetName), "other");
  EXPECT_EQ(view.Text(1, kFurtherBlob), "xyz");
}

// Each case damages one field of a valid two-record version 2 manifest.
TEST(ManifestFormat, Version2RefusesEachDamage) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<std::uint8_t>&);
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"first word non-zero", [](auto& b) { PutU16(b, 0, 1); }, STATUS_QV_NOT_A_MANIFEST},
      {"version 3", [](auto& b) { PutU16(b, 2, 3); }, STATUS_QV_NOT_A_MANIFEST},
      {"magic", [](auto& b) { PutU32(b, 6, 0xEEABEDFF); }, STATUS_QV_NOT_A_MANIFEST},
      {"no records", [](auto& b) { PutU16(b, 10, 0); }, STATUS_UNSUCCESSFUL},
      {"record offset past the end", [](auto& b) { PutU32(b, 14, static_cast<std::uint32_t>(b.size() + 1)); },
       STATUS_UNSUCCESSFUL},
      {"records run past the end", [](auto& b) { PutU16(b, 10, 60); }, STATUS_UNSUCCESSFUL},
      {"aux offset past the end", [](auto& b) { PutU32(b, 18, static_cast<std::uint32_t>(b.size() + 1)); },
       STATUS_UNSUCCESSFUL},
      {"aux inside the header",
       [](auto& b) {
         PutU16(b, 12, 1);
         PutU32(b, 18, 4);
       },
       STATUS_UNSUCCESSFUL},
      {"aux runs past the end",
       [](auto& b) {
         PutU16(b, 12, 0xFFFF);
         PutU32(b, 18, 22);
       },
       STATUS_UNSUCCESSFUL},
      {"blob before its record's end", [](auto& b) { PutU32(b, r1 + kServer + 2, static_cast<std::uint32_t>(r1)); },
       STATUS_UNSUCCESSFUL},
      {"blob runs past the end", [](auto& b) { PutU16(b, r0 + kPath, 0xFFFF); }, STATUS_UNSUCCESSFUL},
      {"blob offset overflows", [](auto& b) {
         PutU32(b, r0 + kSymmetricKey + 2, 0xFFFFFFF0);
       },
       STATUS_INTEGER_OVERFLOW},
      {"used further blob past the end",
       [](auto& b) {
         PutU16(b, r0 + kFurtherBlob, 4);
         PutU32(b, r0 + kFurtherBlob + 2, static_cast<std::uint32_t>(b.size()));
       },
       STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = BuildManifest(2, {RecordSpec{}, RecordSpec{}});
    ASSERT_EQ(ValidateManifestV2(image), STATUS_SUCCESS);
    c.damage(image);
    EXPECT_EQ(ValidateManifestV2(image), c.expected);
  }
}

TEST(ManifestFormat, RecordTableStartingAtTheEndIsRefused) {
  auto image = BuildManifest(2, {RecordSpec{}});
  PutU32(image, 14, static_cast<std::uint32_t>(image.size()));
  EXPECT_EQ(ValidateManifestV2(image), STATUS_UNSUCCESSFUL);
}

TEST(ManifestFormat, UnusedFurtherBlobIsNotChecked) {
  auto image = BuildManifest(2, {RecordSpec{}});
  PutU32(image, kHeaderV2Size + kFurtherBlob + 2, 0xFFFFFFFF);
  EXPECT_EQ(ValidateManifestV2(image), STATUS_SUCCESS);
}

TEST(ManifestFormat, Version1ConvertsToVersion2TenBytesLonger) {
  RecordSpec second;
  second.further = "abc";
  auto v1 = BuildManifest(1, {RecordSpec{}, second});
  ASSERT_EQ(ValidateManifestV1(v1), STATUS_SUCCESS);
  EXPECT_EQ(ValidateManifestV2(v1), STATUS_QV_NOT_A_MANIFEST);
  std::vector<std::uint8_t> v2;
  ASSERT_EQ(ConvertManifestV1ToV2(v1, &v2), STATUS_SUCCESS);
  ASSERT_EQ(v2.size(), v1.size() + 10);
  ASSERT_EQ(ValidateManifestV2(v2), STATUS_SUCCESS);
  EXPECT_EQ(GetU32(v2, 6), kManifestMagic);
  EXPECT_EQ(GetU32(v2, 14), kHeaderV2Size);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t field : {kServer, kPath, kTargetName, kEncryptedSha256, kPlaintextSha256, kSymmetricKey,
                              kInitializationVector, kFurtherBlob}) {
      const std::uint32_t before = GetU32(v1, kHeaderV1Size + kRecordSize * i + field + 2);
      const std::uint32_t after = GetU32(v2, kHeaderV2Size + kRecordSize * i + field + 2);
      EXPECT_EQ(after, before == 0 ? 0u : before + 10) << "record " << i << " field " << field;
    }
  }
  // The empty optional blob of the first record kept its zero offset.
  EXPECT_EQ(GetU32(v2, kHeaderV2Size + kFurtherBlob + 2), 0u);
  ManifestView view(v2);
  EXPECT_EQ(view.Text(1, kFurtherBlob), "abc");
  EXPECT_EQ(view.Text(0, kTargetName), "QvD123.pkg.enc");
}

TEST(ManifestFormat, Version1Refusals) {
  auto v1 = BuildManifest(1, {RecordSpec{}});
  std::vector<std::uint8_t> shortImage(v1.begin(), v1.begin() + 101);
  EXPECT_EQ(ValidateManifestV1(shortImage), STATUS_QV_NOT_A_MANIFEST);
  auto noRecords = v1;
  PutU16(noRecords, 10, 0);
  EXPECT_EQ(ValidateManifestV1(noRecords), STATUS_UNSUCCESSFUL);
  auto tooMany = v1;
  PutU16(tooMany, 10, 200);
  EXPECT_EQ(ValidateManifestV1(tooMany), STATUS_UNSUCCESSFUL);
  // An unused further blob with an offset that would overflow when moved by 10.
  auto overflow = v1;
  PutU32(overflow, kHeaderV1Size + kFurtherBlob + 2, 0xFFFFFFFA);
  ASSERT_EQ(ValidateManifestV1(overflow), STATUS_SUCCESS);
  std::vector<std::uint8_t> v2;
  EXPECT_EQ(ConvertManifestV1ToV2(overflow, &v2), STATUS_INTEGER_OVERFLOW);
  EXPECT_TRUE(v2.empty());
}

}  // namespace
}  // namespace Actors::Update

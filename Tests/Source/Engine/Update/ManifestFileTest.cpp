#include "Source/Engine/Update/ManifestFile.h"

#include "Platform/Root/Root.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Engine/Update/ManifestFormat.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Engine/Update/ManifestBuilder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Actors::Update {
namespace {

using Testing::BuildManifest;
using Testing::RecordSpec;

class ManifestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousRoot_ = Platform::RootPrefix();
    Platform::SetRootPrefix(root_.path());
    std::filesystem::create_directories(QvBaseDirectory());
  }
  void TearDown() override { Platform::SetRootPrefix(previousRoot_); }

  std::string Put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = QvBaseDirectory() + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  TempDir root_;
  std::string previousRoot_;
};

TEST_F(ManifestFileTest, SizeBoundsRefuseAndDelete) {
  auto valid = BuildManifest(2, {RecordSpec{}});
  ASSERT_GE(valid.size(), 102u);
  struct Case {
    std::size_t size;
    NTSTATUS expected;
  } cases[] = {{101, STATUS_QV_NOT_A_MANIFEST}, {0x40001, STATUS_QV_NOT_A_MANIFEST}, {0x40000, STATUS_SUCCESS},
               {valid.size(), STATUS_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto bytes = valid;
    bytes.resize(c.size, 0);
    std::string path = Put("manifest", bytes);
    std::vector<std::uint8_t> image;
    EXPECT_EQ(ReadManifestFromFile("manifest", 2, &image), c.expected);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the manifest file must be consumed";
    EXPECT_EQ(image.empty(), c.expected != STATUS_SUCCESS);
  }
}

TEST_F(ManifestFileTest, Version1FileIsReadAsConvertedVersion2) {
  auto v1 = BuildManifest(1, {RecordSpec{}});
  Put("m1", v1);
  std::vector<std::uint8_t> image;
  ASSERT_EQ(ReadManifestFromFile("m1", 2, &image), STATUS_SUCCESS);
  EXPECT_EQ(image.size(), v1.size() + 10);
  EXPECT_EQ(ValidateManifestV2(image), STATUS_SUCCESS);

  Put("m1", v1);
  std::vector<std::uint8_t> asV1;
  ASSERT_EQ(ReadManifestFromFile("m1", 1, &asV1), STATUS_SUCCESS);
  EXPECT_EQ(asV1, v1);

  Put("m1", v1);
  EXPECT_EQ(ReadManifestFromFile("m1", 3, &image), STATUS_INVALID_PARAMETER);
}

TEST_F(ManifestFileTest, MalformedFileIsDeletedToo) {
  auto bytes = BuildManifest(2, {RecordSpec{}});
  Testing::PutU16(bytes, 10, 0);
  std::string path = Put("bad", bytes);
  std::vector<std::uint8_t> image;
  EXPECT_EQ(ReadManifestFromFile("bad", 2, &image), STATUS_QV_NOT_A_MANIFEST);  // neither v2 nor v1
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Only plain names inside the base directory are read; nothing outside it is read or deleted.
TEST_F(ManifestFileTest, NamesLeadingElsewhereAreRefused) {
  auto bytes = BuildManifest(2, {RecordSpec{}});
  std::string outside = root_ / "outside";
  std::ofstream(outside, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  std::filesystem::create_directories(QvBaseDirectory() + "sub");
  Put("sub/inner", bytes);
  for (std::string_view name : {std::string_view("../../../outside"), std::string_view(".."),
                                std::string_view("."), std::string_view(""), std::string_view("sub/inner"),
                                std::string_view(outside), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(name));
    std::vector<std::uint8_t> image;
    EXPECT_EQ(ReadManifestFromFile(name, 2, &image), STATUS_OBJECT_NAME_INVALID);
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(QvBaseDirectory() + "sub/inner"));

  // A symbolic link in the base directory is not followed, and what it points at stays.
  std::filesystem::create_symlink(outside, QvBaseDirectory() + "link");
  std::vector<std::uint8_t> image;
  EXPECT_EQ(ReadManifestFromFile("link", 2, &image), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(ReadManifestFromFile("missing", 2, &image), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace Actors::Update

// The core's reads and writes of the simple store: lengths, buffers and the store's errors as statuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Source/StorageManager/SimpleStore.h"
#include "Source/StorageManager/SimpleStoreValue.h"
#include "Source/utils/Paths.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

namespace fs = std::filesystem;

struct Key {
  explicit Key(const std::u16string& text)
      : units(text),
        string{static_cast<std::uint16_t>(units.size() * 2), static_cast<std::uint16_t>(units.size() * 2),
               units.data()} {}
  std::u16string units;
  UNICODE_STRING string;
};

class SimpleStoreValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = Paths::usermodeSimpleStore();
    SimpleStore::shared()->setLocation(path_);
  }
  void TearDown() override { SimpleStore::shared()->setLocation(savedLocation_); }
  void WriteStore(const std::string& dictionary) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" << dictionary << "</plist>";
  }

  // Read before the temporary root is set: the shared store takes its first location from the root.
  std::string savedLocation_ = SimpleStore::shared()->location();
  TemporaryRoot root_;
  std::string path_;
};

TEST_F(SimpleStoreValueTest, SetThenGetWithLengthQueryAndShortBuffer) {
  Key key(u"groupingTags");
  const std::uint8_t value[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Utils::SetSimpleStoreValue(&key.string, value, sizeof value), STATUS_SUCCESS);

  std::uint32_t size = 0;
  EXPECT_EQ(Utils::GetSimpleStoreValue(&key.string, nullptr, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, sizeof value);

  std::uint8_t small[4] = {9, 9, 9, 9};
  size = sizeof small;
  EXPECT_EQ(Utils::GetSimpleStoreValue(&key.string, small, &size), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof value);
  EXPECT_EQ(small[0], 9) << "nothing is copied into a short buffer";

  std::uint8_t exact[5] = {};
  size = sizeof exact;
  EXPECT_EQ(Utils::GetSimpleStoreValue(&key.string, exact, &size), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(exact, exact + 5), std::vector<std::uint8_t>(value, value + 5));
}

TEST_F(SimpleStoreValueTest, StoreErrorsAsStatuses) {
  Key key(u"groupingTags");
  std::uint8_t buffer[8];
  std::uint32_t size = sizeof buffer;
  // No store file at all.
  EXPECT_EQ(Utils::GetSimpleStoreValue(&key.string, buffer, &size), STATUS_NOT_FOUND);

  const struct {
    const char* dictionary;
    NTSTATUS status;
  } cases[] = {
      {"<dict><key>other</key><data>AA==</data></dict>", STATUS_NOT_FOUND},
      {"<dict><key>groupingTags</key><string>a,b</string></dict>", Utils::kStatusStoreWrongType},
      {"<array/>", STATUS_UNSUCCESSFUL},
  };
  for (const auto& c : cases) {
    WriteStore(c.dictionary);
    size = sizeof buffer;
    EXPECT_EQ(Utils::GetSimpleStoreValue(&key.string, buffer, &size), c.status) << c.dictionary;
  }
  // A write replaces an unusable store with the one value, which then reads back.
  const std::uint8_t value = 7;
  EXPECT_EQ(Utils::SetSimpleStoreValue(&key.string, &value, 1), STATUS_SUCCESS);
  size = sizeof buffer;
  ASSERT_EQ(Utils::GetSimpleStoreValue(&key.string, buffer, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], 7);
}

TEST_F(SimpleStoreValueTest, MissingOrBadArgumentsAreInvalid) {
  Key key(u"groupingTags");
  Key broken(std::u16string(1, char16_t{0xDC00}));  // a lone low surrogate
  std::uint32_t size = 0;
  const std::uint8_t value = 1;
  EXPECT_EQ(Utils::GetSimpleStoreValue(nullptr, nullptr, &size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Utils::GetSimpleStoreValue(&key.string, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Utils::GetSimpleStoreValue(&broken.string, nullptr, &size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Utils::SetSimpleStoreValue(nullptr, &value, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Utils::SetSimpleStoreValue(&key.string, nullptr, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Utils::SetSimpleStoreValue(&broken.string, &value, 1), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(fs::exists(path_)) << "a refused write leaves no store behind";
}

}  // namespace

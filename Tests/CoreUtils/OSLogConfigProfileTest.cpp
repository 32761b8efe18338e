#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class OSLogConfigProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "Library/Preferences/Logging/Subsystems"); }
  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadFile(const std::string& path) {
    auto bytes = QVMReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
  }

  TemporaryRoot root;
};

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST_F(OSLogConfigProfileTest, LevelTexts) {
  const std::pair<std::uint64_t, const char*> values[] = {{0, "Inherit"}, {1, "Default"}, {2, "Info"}, {3, "Debug"}};
  for (const auto& [value, text] : values) {
    EXPECT_EQ(QVMOSLogLevel::stringRepresentationForLevelValue(value), text);
    EXPECT_EQ(QVMOSLogLevel::levelValueFromStringRepresentation(std::string(text)), value);
  }
  EXPECT_EQ(QVMOSLogLevel::stringRepresentationForLevelValue(4), "Inherit");
  EXPECT_EQ(QVMOSLogLevel::levelValueFromStringRepresentation(std::string("Verbose")), 0u);
  EXPECT_EQ(QVMOSLogLevel::levelValueFromStringRepresentation(std::string("debug")), 0u);
  EXPECT_EQ(QVMOSLogLevel::levelValueFromStringRepresentation(std::nullopt), 0u);
  EXPECT_EQ(QVMOSLogLevel::initWithEnable(3, 1).description(), "(enable: Debug, persist: Default)");
}

TEST_F(OSLogConfigProfileTest, PathIsUnderTheRoot) {
  EXPECT_EQ(QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem("com.quorvantine.morvekd"),
            root / "Library/Preferences/Logging/Subsystems/com.quorvantine.morvekd.plist");
}

TEST_F(OSLogConfigProfileTest, LoadKeepsOnlyEntriesWithALevel) {
  WriteFile(QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem("s"),
            Plist("<dict>"
                  "<key>DEFAULT-OPTIONS</key><dict><key>Level</key><dict><key>Enable</key><string>Debug</string>"
                  "</dict><key>Other</key><string>dropped</string></dict>"
                  "<key>net</key><dict><key>Level</key><dict><key>Enable</key><string>Verbose</string>"
                  "<key>Persist</key><string>Info</string></dict></dict>"
                  "<key>noLevel</key><dict><key>Enable</key><string>Info</string></dict>"
                  "<key>notADict</key><string>x</string>"
                  "</dict>"));
  auto profile = QVMOSLogConfigProfile::logConfigProfileWithSubsystem("s");
  EXPECT_EQ(profile->subsystem(), "s");
  EXPECT_EQ(profile->allCategories(), (std::vector<std::string>{"DEFAULT-OPTIONS", "net"}));
  EXPECT_EQ(profile->objectForKeyedSubscript("DEFAULT-OPTIONS"), QVMOSLogLevel::initWithEnable(3, 0));
  EXPECT_EQ(profile->objectForKeyedSubscript("net"), QVMOSLogLevel::initWithEnable(0, 2));
  EXPECT_EQ(profile->objectForKeyedSubscript("noLevel"), std::nullopt);
}

TEST_F(OSLogConfigProfileTest, UnusableFilesLoadEmpty) {
  const std::string path = QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem("s");
  const std::string contents[] = {"", "not a plist", Plist("<array><string>x</string></array>"), "bplist00garbage"};
  for (const std::string& content : contents) {
    WriteFile(path, content);
    EXPECT_TRUE(QVMOSLogConfigProfile::logConfigProfileWithSubsystem("s")->categoryLevels().empty()) << content;
  }
  fs::remove(path);
  EXPECT_TRUE(QVMOSLogConfigProfile::logConfigProfileWithSubsystem("s")->categoryLevels().empty());
}

TEST_F(OSLogConfigProfileTest, WriteProducesTheNestedKeysAndRoundTrips) {
  auto profile = QVMOSLogConfigProfile::initWithSubsystem("com.quorvantine.morvekd");
  profile->setObject(QVMOSLogLevel::initWithEnable(1, 1), QVMOSLogConfigurationCategoryDefault);
  ASSERT_TRUE(profile->writeToDiskWithError());
  const std::string path = QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem("com.quorvantine.morvekd");
  const std::string expected = Plist(
      "<dict>\n\t<key>DEFAULT-OPTIONS</key>\n\t<dict>\n\t\t<key>Level</key>\n\t\t<dict>\n"
      "\t\t\t<key>Enable</key>\n\t\t\t<string>Default</string>\n\t\t\t<key>Persist</key>\n"
      "\t\t\t<string>Default</string>\n\t\t</dict>\n\t</dict>\n</dict>");
  std::string written = ReadFile(path);
  // The serialiser adds a document type line; compare the dictionary itself.
  EXPECT_NE(written.find(expected.substr(expected.find("<dict>"))), std::string::npos) << written;

  profile->setObject(QVMOSLogLevel::initWithEnable(3, 2), "net");
  ASSERT_TRUE(profile->writeToDiskWithError());
  auto loaded = QVMOSLogConfigProfile::logConfigProfileWithSubsystem("com.quorvantine.morvekd");
  EXPECT_EQ(loaded->categoryLevels(), profile->categoryLevels());
  EXPECT_EQ(loaded->description(),
            "os_log profile:\n\tDEFAULT-OPTIONS = (enable: Default, persist: Default)\n"
            "\tnet = (enable: Debug, persist: Info)");

  loaded->setObject(std::nullopt, "net");
  ASSERT_TRUE(loaded->writeToDiskWithError());
  EXPECT_EQ(QVMOSLogConfigProfile::logConfigProfileWithSubsystem("com.quorvantine.morvekd")->allCategories(),
            std::vector<std::string>{"DEFAULT-OPTIONS"});
}

TEST_F(OSLogConfigProfileTest, FailedWriteReportsAndKeepsTheOldFile) {
  fs::remove_all(root / "Library/Preferences/Logging/Subsystems");
  auto profile = QVMOSLogConfigProfile::initWithSubsystem("s");
  profile->setObject(QVMOSLogLevel::initWithEnable(2, 2), "c");
  auto result = profile->writeToDiskWithError();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);

  fs::create_directories(root / "Library/Preferences/Logging/Subsystems");
  const std::string path = QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem("s");
  WriteFile(path, "old");
  fs::permissions(root / "Library/Preferences/Logging/Subsystems", fs::perms::owner_read | fs::perms::owner_exec);
  if (::access((root / "Library/Preferences/Logging/Subsystems").c_str(), W_OK) != 0) {  // not when run as root
    EXPECT_FALSE(profile->writeToDiskWithError());
    EXPECT_EQ(ReadFile(path), "old");
  }
  fs::permissions(root / "Library/Preferences/Logging/Subsystems", fs::perms::owner_all);
  EXPECT_EQ(fs::directory_iterator(root / "Library/Preferences/Logging/Subsystems")->path().filename(), "s.plist");
}

TEST_F(OSLogConfigProfileTest, AProfileThatCouldNotBeReadIsNotWrittenOver) {
  const std::string path = QVMOSLogConfigProfile::logConfigProfileFilepathForSubsystem("s");
  // A link to itself: the file is there but cannot be opened, whoever runs the test.
  fs::create_symlink("s.plist", path);
  auto profile = QVMOSLogConfigProfile::logConfigProfileWithSubsystem("s");
  EXPECT_TRUE(profile->categoryLevels().empty());
  profile->setObject(QVMOSLogLevel::initWithEnable(2, 2), QVMOSLogConfigurationCategoryDefault);
  const auto result = profile->writeToDiskWithError();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ELOOP);
  EXPECT_TRUE(fs::is_symlink(path));
  // A missing file is no obstacle: the profile starts empty and is written.
  fs::remove(path);
  auto fresh = QVMOSLogConfigProfile::logConfigProfileWithSubsystem("s");
  fresh->setObject(QVMOSLogLevel::initWithEnable(2, 2), QVMOSLogConfigurationCategoryDefault);
  ASSERT_TRUE(fresh->writeToDiskWithError());
  EXPECT_EQ(QVMOSLogConfigProfile::logConfigProfileWithSubsystem("s")->categoryLevels(), fresh->categoryLevels());
}

TEST_F(OSLogConfigProfileTest, EnumerationStops) {
  auto profile = QVMOSLogConfigProfile::initWithSubsystem(
      "s", QVMOSLogConfigProfile::CategoryLevels{{"a", {}}, {"b", {}}, {"c", {}}});
  std::vector<std::string> seen;
  profile->enumerateCategoriesUsingBlock([&](const std::string& name, const QVMOSLogLevel&, bool& stop) {
    seen.push_back(name);
    stop = name == "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  std::size_t count = 0;
  for (const auto& entry : *profile) count += entry.first.size();
  EXPECT_EQ(count, 3u);
}

}  // namespace

#include "Source/Core/Files/CleanUp.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Core/Files/UnicodeStringList.h"
#include "Source/Core/Memory/Pool.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Root/Root.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Core/Strings/TestStrings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace {

using TestStrings::Text;
using TestStrings::View;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Runs the test under a temporary root holding the base directory.
class QvPathsTest : public testing::Test {
 protected:
  void SetUp() override {
    previousRoot_ = Platform::RootPrefix();
    Platform::SetRootPrefix(root_.path());
    std::filesystem::create_directories(root_ / "Library/QV");
    base_ = Wide(root_.path() + "/Library/QV/");
  }
  void TearDown() override { Platform::SetRootPrefix(previousRoot_); }

  std::optional<std::u16string> Absolute(const char16_t* subdirectory, const char16_t* name) {
    std::u16string sub = subdirectory == nullptr ? u"" : subdirectory;
    std::u16string leaf = name == nullptr ? u"" : name;
    UNICODE_STRING s = View(sub), n = View(leaf);
    std::unique_ptr<UNICODE_STRING, void (*)(UNICODE_STRING*)> path(
        GetQvAbsolutePath(subdirectory == nullptr ? nullptr : &s, name == nullptr ? nullptr : &n),
        [](UNICODE_STRING* p) { FreePool(p); });
    if (!path) return std::nullopt;
    EXPECT_EQ(path->Buffer[path->Length / 2], u'\0');
    return Text(path.get());
  }

  TempDir root_;
  std::string previousRoot_;
  std::u16string base_;
};

TEST_F(QvPathsTest, AbsolutePathJoinsBaseSubdirectoryAndName) {
  EXPECT_EQ(QvBaseDirectory(), root_.path() + "/Library/QV/");
  struct Case {
    const char16_t* subdirectory;
    const char16_t* name;
    std::optional<std::u16string> tail;
  } cases[] = {
      {u"Quarantine", u"item", u"Quarantine/item"},
      {u"Quarantine/", u"item", u"Quarantine/item"},
      {nullptr, nullptr, u""},
      {u"", u"item", u"item"},  // an empty subdirectory counts as absent
      {u"Quarantine", nullptr, u"Quarantine/"},
      {nullptr, u"..hidden", u"..hidden"},
      {nullptr, u"a/b", u"a/b"},
      // Names from events must not lead out of the base directory.
      {nullptr, u"..", std::nullopt},
      {nullptr, u"../../etc/passwd", std::nullopt},
      {u"Quarantine", u"x/../../y", std::nullopt},
      {u"../Other", u"item", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::u16string> path = Absolute(c.subdirectory, c.name);
    ASSERT_EQ(path.has_value(), c.tail.has_value()) << testing::PrintToString(c.name ? c.name : u"");
    if (path) {
      EXPECT_EQ(*path, base_ + *c.tail);
    }
  }
  std::u16string huge(0x7FF0, u'n');
  EXPECT_EQ(Absolute(nullptr, huge.c_str()), std::nullopt);
}

TEST_F(QvPathsTest, NormalizedPathResolvesLinks) {
  std::filesystem::create_directory(root_ / "real");
  root_.Write("real/file", "x");
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  std::u16string viaLink = Wide(root_ / "link/./file");
  UNICODE_STRING path = View(viaLink);
  UNICODE_STRING* normalized = nullptr;
  ASSERT_EQ(GetQvNormalizedPath(&path, &normalized), STATUS_SUCCESS);
  EXPECT_EQ(Text(normalized), Wide(std::filesystem::canonical(root_ / "real/file").string()));
  FreeQvNormalizedPath(normalized);
  EXPECT_FALSE(IsQvNormalizedPath(&path));

  std::u16string missing = Wide(root_ / "missing");
  UNICODE_STRING m = View(missing);
  EXPECT_EQ(GetQvNormalizedPath(&m, &normalized), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(normalized, nullptr);
}

TEST(UnicodeStringListTest, AddContainsFree) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  std::u16string a = u"C-00000001-00000002-00000003.sys", b = u"Other";
  UNICODE_STRING x = View(a), y = View(b);
  ASSERT_EQ(Utils::UnicodeStringListAdd(&head, &x), STATUS_SUCCESS);
  a[0] = u'#';  // the list holds its own copy
  std::u16string lower = u"c-00000001-00000002-00000003.SYS";
  UNICODE_STRING l = View(lower);
  EXPECT_TRUE(Utils::UnicodeStringListContains(&head, &l, true));
  EXPECT_FALSE(Utils::UnicodeStringListContains(&head, &l, false));
  EXPECT_FALSE(Utils::UnicodeStringListContains(&head, &y, true));
  EXPECT_FALSE(Utils::UnicodeStringListContains(nullptr, &y, true));
  ASSERT_EQ(Utils::UnicodeStringListAdd(&head, &y), STATUS_SUCCESS);
  EXPECT_TRUE(Utils::UnicodeStringListContains(&head, &y, false));
  Utils::UnicodeStringListFree(&head);
  EXPECT_TRUE(IsListEmpty(&head));
}

TEST_F(QvPathsTest, CleanUpDeletesOnlyAgedUnkeptFilesWithThePrefix) {
  Platform::ManualClock clock(Platform::TicksFromSeconds(1000), timespec{1'700'000'000, 0});
  Platform::ScopedCurrentClock installed(clock);
  const std::time_t now = 1'700'000'000;
  struct File {
    const char* name;
    std::time_t modified;
    bool survives;
  } files[] = {
      {"C-00000007-old", now - 86400, false},
      {"c-00000007-OLDER", now - 90000, false},  // prefix case ignored
      {"C-00000007-young", now - 86399, true},
      {"C-00000007-kept", now - 200000, true},   // in the keep list (case ignored)
      {"C-00000008-other", now - 200000, true},  // another prefix
      {"C-00000007-future", now + 5000, true},
  };
  for (const File& f : files) {
    std::string path = root_.Write(std::string("Library/QV/") + f.name, "x");
    timespec times[2] = {{f.modified, 0}, {f.modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  LIST_ENTRY keep;
  InitializeListHead(&keep);
  std::u16string kept = u"c-00000007-KEPT";
  UNICODE_STRING k = View(kept);
  ASSERT_EQ(Utils::UnicodeStringListAdd(&keep, &k), STATUS_SUCCESS);
  std::u16string prefix = u"C-00000007-";
  UNICODE_STRING p = View(prefix);
  EXPECT_EQ(Utils::CleanUpQuorvantineFiles(&p, &keep, 86400), STATUS_SUCCESS);
  for (const File& f : files) {
    EXPECT_EQ(std::filesystem::exists(root_ / (std::string("Library/QV/") + f.name)), f.survives) << f.name;
  }
  Utils::UnicodeStringListFree(&keep);
}

TEST_F(QvPathsTest, CleanUpReportsAMissingBaseDirectory) {
  std::filesystem::remove_all(root_ / "Library/QV");
  EXPECT_EQ(Utils::CleanUpQuorvantineFiles(nullptr, nullptr, 0), STATUS_INVALID_HANDLE);
}

}  // namespace

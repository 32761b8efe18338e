#include "Source/Core/Files/CleanUp.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Core/Files/UnicodeStringList.h"
#include "Source/Core/Memory/Pool.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Root/Root.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Core/Strings/TestStrings.h"
#include "Tests/Support/OpenWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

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

// Paths from events name users' files: a link is followed only where nobody but root can change it
// (here root_, 0700, and trusted/, 0755), and the file is never opened. The user (65534) owns user/.
TEST_F(QvPathsTest, NormalizedPathFollowsOnlyRootsLinksAndNeverOpensTheFile) {
  constexpr uid_t kUser = 65534;
  std::filesystem::create_directories(root_ / "system");
  ASSERT_EQ(::chmod((root_ / "system").c_str(), 0700), 0);
  root_.Write("system/secret", "root only");
  std::filesystem::create_directories(root_ / "trusted");
  ASSERT_EQ(::chmod((root_ / "trusted").c_str(), 0755), 0);
  std::filesystem::create_directories(root_ / "user");
  root_.Write("user/own", "the user's");
  ASSERT_EQ(::mkfifo((root_ / "user/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((root_ / "user/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::chown((root_ / "user").c_str(), kUser, kUser), 0);
  for (const auto& [link, target] : {std::pair{root_ / "link", root_ / "system"},
                                     {root_ / "slashed", root_ / "system/"},
                                     {root_ / "trusted/secret", root_ / "system/secret"},
                                     {root_ / "user/work", root_ / "system"},
                                     {root_ / "user/secret", root_ / "system/secret"}}) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    if (link.starts_with(root_ / "user")) ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  }
  TestSupport::OpenWatch fifo(root_ / "user/fifo"), device(root_ / "user/null");
  ASSERT_TRUE(fifo.Watching() && device.Watching());
  const std::string real = std::filesystem::canonical(root_.path()).string();
  struct Case {
    std::string path;
    std::optional<std::string> normalized;
  };
  const Case cases[] = {
      {root_ / "link/./secret", real + "/system/secret"},   // root's link higher up
      {root_ / "trusted/secret", real + "/system/secret"},  // root's link at the name
      {root_ / "slashed/../user/own", real + "/user/own"},  // out of the folder a link ending in "/" names
      {root_ / "user/../user/own", real + "/user/own"},
      {root_ / "user/fifo", real + "/user/fifo"},
      {root_ / "user/null", real + "/user/null"},
      {root_ / "user/work/secret", std::nullopt},  // the user's link higher up
      {root_ / "user/secret", std::nullopt},       // the user's link at the name
      {root_ / "missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::u16string wide = Wide(c.path);
    UNICODE_STRING path = View(wide);
    EXPECT_FALSE(IsQvNormalizedPath(&path));
    UNICODE_STRING* normalized = reinterpret_cast<UNICODE_STRING*>(1);
    const NTSTATUS status = GetQvNormalizedPath(&path, &normalized);
    if (!c.normalized) {
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(normalized, nullptr);
      continue;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) continue;
    EXPECT_EQ(Text(normalized), Wide(*c.normalized));
    FreeQvNormalizedPath(normalized);
  }
  EXPECT_FALSE(fifo.Opened()) << "a FIFO's writer would be released";
  EXPECT_FALSE(device.Opened()) << "a device's driver would run";
  // The watches do see a real open, so the checks above can fail.
  for (const auto& [name, watch] :
       {std::pair<std::string, TestSupport::OpenWatch*>{"user/fifo", &fifo}, {"user/null", &device}}) {
    const int opened = ::open((root_ / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(opened, 0) << name;
    ::close(opened);
    EXPECT_TRUE(watch->Opened()) << name;
  }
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

#include "Source/Core/Files/Directory.h"
#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Memory/Pool.h"

#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Core/Strings/TestStrings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FileIoTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileIoTest, OpenArgumentChecks) {
  std::string path = dir_ / "f";
  struct Case {
    std::uint32_t access, flags;
    NTSTATUS status;
  } cases[] = {
      {0, 0, STATUS_INVALID_PARAMETER},
      {4, QV_FILE_FLAG_CREATE, STATUS_INVALID_PARAMETER},
      {QV_FILE_ACCESS_WRITE, 0x20 | QV_FILE_FLAG_CREATE, STATUS_INVALID_PARAMETER},
      {QV_FILE_ACCESS_READ, QV_FILE_FLAG_CREATE | QV_FILE_FLAG_TRUNCATE, STATUS_ACCESS_DENIED},
      {QV_FILE_ACCESS_READ, 0, STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    int fd = 5;
    EXPECT_EQ(QvOpenFileAnsi(path.c_str(), c.access, c.flags, &fd), c.status) << c.access << "/" << c.flags;
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing was created
  }
  int fd = -1;
  EXPECT_EQ(QvOpenFileAnsi((dir_ / "no/such/dir").c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_FLAG_CREATE, &fd),
            STATUS_OBJECT_NAME_NOT_FOUND);
  std::string asDirectory = dir_.path();
  EXPECT_EQ(QvOpenFileAnsi(asDirectory.c_str(), QV_FILE_ACCESS_WRITE, 0, &fd), STATUS_UNSUCCESSFUL);
}

TEST_F(FileIoTest, CreateWriteReadAndPositions) {
  mode_t saved = umask(0);
  std::string path = dir_ / "data";
  int fd = -1;
  ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ_WRITE, QV_FILE_FLAG_CREATE | 0x8 | 0x10 | 0x200, &fd),
            STATUS_SUCCESS);
  umask(saved);
  _UNIX_ATTRS attributes{};
  ASSERT_EQ(QvGetFileAttributes(fd, &attributes), STATUS_SUCCESS);
  EXPECT_EQ(attributes.Mode & 0777, 0660);
  EXPECT_EQ(attributes.Uid, getuid());
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  std::size_t count = 99;
  EXPECT_EQ(QvWriteFile(fd, nullptr, 0, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(QvWriteFile(fd, "hello world", 11, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 11u);
  ASSERT_EQ(QvSetFilePointer(fd, 6, QV_FILE_BEGIN), STATUS_SUCCESS);
  std::uint64_t size = 0, position = 0;
  ASSERT_EQ(QvGetFileSize(fd, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 11u);
  ASSERT_EQ(QvGetFilePointer(fd, &position), STATUS_SUCCESS);
  EXPECT_EQ(position, 6u);  // the size query leaves the position alone
  char buffer[16] = {};
  ASSERT_EQ(QvReadFile(fd, buffer, sizeof buffer, &count), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "world");
  ASSERT_EQ(QvReadFile(fd, buffer, sizeof buffer, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(QvSetFilePointer(fd, -5, QV_FILE_END), STATUS_SUCCESS);
  ASSERT_EQ(QvSetFilePointer(fd, 1, QV_FILE_CURRENT), STATUS_SUCCESS);
  ASSERT_EQ(QvGetFilePointer(fd, &position), STATUS_SUCCESS);
  EXPECT_EQ(position, 7u);
  EXPECT_EQ(QvSetFilePointer(fd, 0, 3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QvSetFilePointer(fd, -100, QV_FILE_BEGIN), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(QvCloseFile(fd), STATUS_SUCCESS);
  EXPECT_EQ(QvCloseFile(fd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(QvReadFile(fd, buffer, sizeof buffer, &count), STATUS_UNSUCCESSFUL);
}

TEST_F(FileIoTest, AppendStartsAtTheEndAndTruncateEmpties) {
  std::string path = dir_.Write("log", "abc");
  int fd = -1;
  ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_FLAG_APPEND, &fd), STATUS_SUCCESS);
  std::size_t count = 0;
  ASSERT_EQ(QvWriteFile(fd, "def", 3, &count), STATUS_SUCCESS);
  QvCloseFile(fd);
  EXPECT_EQ(Contents(path), "abcdef");
  ASSERT_EQ(QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_FLAG_TRUNCATE, &fd), STATUS_SUCCESS);
  QvCloseFile(fd);
  EXPECT_EQ(Contents(path), "");
}

TEST_F(FileIoTest, CountedPathsTimesAndDelete) {
  std::string path = dir_.Write("timed", "x");
  timespec times[2] = {{1000, 500}, {2000, 700}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::u16string wide = Wide(path);
  UNICODE_STRING name = TestStrings::View(wide);
  std::uint64_t access = 0, modification = 0, change = 0;
  ASSERT_EQ(QvGetFileTimes(&name, &access, &modification, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(access, 116444736000000000ull + 1000ull * 10000000 + 5);
  EXPECT_EQ(modification, 116444736000000000ull + 2000ull * 10000000 + 7);
  ASSERT_EQ(QvGetFileTimes(&name, nullptr, nullptr, &change), STATUS_SUCCESS);
  EXPECT_GT(change, modification);

  int fd = -1;
  ASSERT_EQ(QvOpenFile(&name, QV_FILE_ACCESS_READ, 0, &fd), STATUS_SUCCESS);
  QvCloseFile(fd);
  // A NUL inside a counted path would make the system see a shorter path than the one checked.
  std::u16string withNul = Wide(dir_.path()) + std::u16string(u"\0/timed", 7);
  UNICODE_STRING hidden = TestStrings::View(withNul);
  EXPECT_EQ(QvOpenFile(&hidden, QV_FILE_ACCESS_READ, 0, &fd), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(QvDeleteFile(&name), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Gone, under a non-folder, and a folder (which unlink never removes) are three different answers.
  EXPECT_EQ(QvDeleteFile(&name), STATUS_OBJECT_NAME_NOT_FOUND);
  const std::u16string underFile = Wide(dir_.Write("plain", "x")) + u"/below";
  UNICODE_STRING under = TestStrings::View(underFile);
  EXPECT_EQ(QvDeleteFile(&under), STATUS_OBJECT_PATH_NOT_FOUND);
  const std::u16string folderText = Wide(dir_.path());
  UNICODE_STRING folder = TestStrings::View(folderText);
  EXPECT_EQ(QvDeleteFile(&folder), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(QvGetFileTimes(&name, &access, nullptr, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(FileIoTest, RenameWithoutReplaceNeverOverwrites) {
  std::string from = dir_.Write("from", "new"), to = dir_.Write("to", "old");
  std::u16string wideFrom = Wide(from), wideTo = Wide(to), wideOther = Wide(dir_ / "other");
  UNICODE_STRING source = TestStrings::View(wideFrom), target = TestStrings::View(wideTo),
                 other = TestStrings::View(wideOther);
  EXPECT_EQ(Utils::RenameFile(&source, &target, false), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Contents(from), "new");
  EXPECT_EQ(Contents(to), "old");
  ASSERT_EQ(Utils::RenameFile(&source, &other, false), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(Contents(dir_ / "other"), "new");
  ASSERT_EQ(Utils::RenameFile(&other, &target, true), STATUS_SUCCESS);
  EXPECT_EQ(Contents(to), "new");
  EXPECT_EQ(Utils::RenameFile(&other, &target, true), STATUS_UNSUCCESSFUL);
}

TEST_F(FileIoTest, CreateDirectoryPathItselfOrItsParent) {
  struct Case {
    std::string path;
    bool parent;
    NTSTATUS status;
    std::string created;
  } cases[] = {
      {dir_ / "a", false, STATUS_SUCCESS, dir_ / "a"},
      {dir_ / "a", false, STATUS_SUCCESS, dir_ / "a"},  // already there
      {dir_ / "b/file.txt", true, STATUS_SUCCESS, dir_ / "b"},
      {dir_ / "c/d/e", true, STATUS_UNSUCCESSFUL, ""},  // only the last level is created
      {"relative", true, STATUS_INVALID_PARAMETER, ""},
      {"/top", true, STATUS_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    std::u16string wide = Wide(c.path);
    UNICODE_STRING s = TestStrings::View(wide);
    EXPECT_EQ(Utils::CreateDirectoryPath(&s, c.parent), c.status) << c.path;
    if (!c.created.empty()) {
      struct stat st {};
      ASSERT_EQ(stat(c.created.c_str(), &st), 0) << c.created;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700);
    }
  }
  std::string file = dir_.Write("plain", "x");
  std::u16string wide = Wide(file);
  UNICODE_STRING s = TestStrings::View(wide);
  EXPECT_EQ(Utils::CreateDirectoryPath(&s, false), STATUS_UNSUCCESSFUL);  // a file stands in its place
}

TEST_F(FileIoTest, DirectoryEnumerationSkipsDotEntries) {
  dir_.Write("one", "");
  dir_.Write("t\xC3\xA9l\xC3\xA9", "");
  std::filesystem::create_directory(dir_ / "sub");
  dir_.Write("bad\xFF", "");  // not UTF-8
  std::u16string wide = Wide(dir_.path());
  UNICODE_STRING path = TestStrings::View(wide);
  QV_DIRECTORY_HANDLE handle = nullptr;
  ASSERT_EQ(QvOpenDirectory(&path, &handle), STATUS_SUCCESS);
  std::set<std::u16string> names;
  int invalid = 0;
  for (;;) {
    UNICODE_STRING* name = nullptr;
    NTSTATUS status = QvReadNextDirectoryEntry(handle, &name);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    if (status == STATUS_OBJECT_NAME_INVALID) {
      ++invalid;
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    names.insert(TestStrings::Text(name));
    FreePool(name);
  }
  EXPECT_EQ(names, (std::set<std::u16string>{u"one", u"t\u00E9l\u00E9", u"sub"}));
  EXPECT_EQ(invalid, 1);
  UNICODE_STRING* name = nullptr;
  EXPECT_EQ(QvReadNextDirectoryEntry(handle, nullptr), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(QvReadNextDirectoryEntry(nullptr, &name), STATUS_INVALID_PARAMETER_1);
  EXPECT_EQ(QvCloseDirectory(handle), STATUS_SUCCESS);
  EXPECT_EQ(QvCloseDirectory(nullptr), STATUS_INVALID_PARAMETER_1);
  EXPECT_EQ(QvOpenDirectory(nullptr, &handle), STATUS_INVALID_PARAMETER_1);
  std::u16string missing = Wide(dir_ / "missing");
  UNICODE_STRING m = TestStrings::View(missing);
  EXPECT_EQ(QvOpenDirectory(&m, &handle), STATUS_INVALID_HANDLE);
}

}  // namespace

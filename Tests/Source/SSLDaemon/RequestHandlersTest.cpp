#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Source/Actors/Firewall/Pf/NpmRule.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/SSLDaemon/Handlers/ErrnoStatus.h"
#include "Source/SSLDaemon/Handlers/Resolver.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/SSLDaemon/HandlerFixture.h"
#include "Tests/Support/SyscallStop.h"

namespace {

using namespace HandlerTesting;
namespace fs = std::filesystem;

// --- errno tables

struct ErrnoRow {
  int error;
  std::uint32_t stat, unlink, rename, mkdir;
};

TEST(QvdErrnoTest, EachCallMapsItsOwnErrnosAndEverythingElseIsUnsuccessful) {
  const std::vector<ErrnoRow> rows = {
      {ENOENT, 0xC0000034, 0xC0000001, 0xC0000034, 0xC0000034},
      {EACCES, 0xC0000022, 0xC0000022, 0xC0000022, 0xC0000022},
      {EPERM, 0xC0000001, 0xC0000022, 0xC0000022, 0xC0000001},
      {EISDIR, 0xC0000001, 0xC0000022, 0xC0000001, 0xC0000001},
      {EBUSY, 0xC0000001, 0xC0000107, 0xC0000107, 0xC0000001},
      {ENOTDIR, 0xC0000001, 0xC0000001, 0xC0000103, 0xC0000001},
      {EROFS, 0xC0000001, 0xC0000001, 0xC0000001, 0xC0000001},
  };
  for (const ErrnoRow& row : rows) {
    SCOPED_TRACE(std::strerror(row.error));
    EXPECT_EQ(static_cast<std::uint32_t>(QvdErrno::StatStatus(row.error)), row.stat);
    EXPECT_EQ(static_cast<std::uint32_t>(QvdErrno::UnlinkStatus(row.error)), row.unlink);
    EXPECT_EQ(static_cast<std::uint32_t>(QvdErrno::RenameStatus(row.error)), row.rename);
    EXPECT_EQ(static_cast<std::uint32_t>(QvdErrno::MkdirStatus(row.error)), row.mkdir);
  }
}

// --- file handlers

class FileHandlersTest : public HandlerFixture {};

// Moves the root to a folder inside the fixture's root for one test, and back when it ends.
struct RootMovedTo {
  RootMovedTo(const std::string& inner, std::string fixtureRoot) : restore(std::move(fixtureRoot)) {
    Platform::SetRootPrefix(inner);
  }
  ~RootMovedTo() { Platform::SetRootPrefix(restore); }
  std::string restore;
};

TEST_F(FileHandlersTest, DeleteAnswersWithTheMappedStatusAndRemovesOnlyAFile) {
  fs::create_directories(Real("/data/dir"));
  std::ofstream(Real("/data/file")) << "x";
  fs::create_symlink(Real("/data/nowhere"), Real("/data/dangling"));

  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/data/missing")), 0xC0000034u);
  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/data/dir")), 0xC0000022u);  // a directory is refused
  EXPECT_TRUE(fs::is_directory(Real("/data/dir")));
  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/data/dangling")), 0xC0000034u);  // the check follows the link
  EXPECT_TRUE(fs::is_symlink(Real("/data/dangling")));
  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/data/file")), 0u);
  EXPECT_FALSE(fs::exists(Real("/data/file")));
}

TEST_F(FileHandlersTest, RenameMovesAFileAndRefusesAParentThatIsAFile) {
  fs::create_directories(Real("/data"));
  std::ofstream(Real("/data/a")) << "a";
  std::ofstream(Real("/data/plain")) << "p";

  EXPECT_EQ(StatusOf(RenameRequest("/data/a", "/data/plain/b")), 0xC0000103u);
  EXPECT_EQ(StatusOf(RenameRequest("/data/none", "/data/b")), 0xC0000034u);
  EXPECT_EQ(StatusOf(RenameRequest("/data/a", "/data/missing-dir/b")), 0xC0000034u);
  EXPECT_EQ(StatusOf(RenameRequest("/data/a", "/data/b")), 0u);
  EXPECT_FALSE(fs::exists(Real("/data/a")));
  EXPECT_TRUE(fs::exists(Real("/data/b")));
}

TEST_F(FileHandlersTest, MkdirCreatesTheDirectoriesLeadingToTheLastSlash) {
  EXPECT_EQ(StatusOf(PathRequest(0xDD08, "/a/b/c")), 0u);
  EXPECT_TRUE(fs::is_directory(Real("/a/b")));
  EXPECT_FALSE(fs::exists(Real("/a/b/c")));
  struct stat info {};
  ASSERT_EQ(::stat(Real("/a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);  // 0700 under any creation mask

  EXPECT_EQ(StatusOf(PathRequest(0xDD08, "/a/b/c/")), 0u);
  EXPECT_TRUE(fs::is_directory(Real("/a/b/c")));

  const auto before = std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator());
  EXPECT_EQ(StatusOf(PathRequest(0xDD08, "")), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), before);

  std::ofstream(Real("/a/file")) << "f";
  EXPECT_EQ(StatusOf(PathRequest(0xDD08, "/a/file/x/y")), 0xC0000001u);  // ENOTDIR is not mapped
}

// The root is a folder with a sibling outside it; every ".." in a kernel path stops at the root.
TEST_F(FileHandlersTest, DotDotInAnyKernelPathStaysUnderTheRoot) {
  const std::string outside = root_ / "outside", inner = root_ / "inner";
  fs::create_directories(outside);
  fs::create_directories(inner + "/data");
  std::ofstream(outside + "/victim") << "v";
  std::ofstream(inner + "/victim") << "in";
  std::ofstream(inner + "/data/x") << "x";
  const RootMovedTo moved(inner, root_.path());

  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/data/../../outside/victim")), 0xC0000034u);
  EXPECT_EQ(StatusOf(RenameRequest("/../outside/victim", "/data/stolen")), 0xC0000034u);
  EXPECT_EQ(StatusOf(RenameRequest("/data/x", "/data/./../../outside/moved")), 0xC0000034u);
  EXPECT_EQ(Word(Exchange(ListRequest("/../../outside")), 16), 0xC0000225u);
  EXPECT_EQ(StatusOf(PathRequest(0xDD08, "/../../outside/made/")), 0u);
  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/../victim")), 0u);  // the root's own file

  EXPECT_TRUE(fs::exists(outside + "/victim"));
  EXPECT_FALSE(fs::exists(outside + "/moved"));
  EXPECT_FALSE(fs::exists(outside + "/made"));
  EXPECT_TRUE(fs::is_directory(inner + "/outside/made"));
  EXPECT_TRUE(fs::exists(inner + "/data/x"));
  EXPECT_FALSE(fs::exists(inner + "/victim"));
}

TEST_F(FileHandlersTest, AFieldThatDoesNotEndInTheRequestIsRefusedBeforeAnyHandlerRuns) {
  std::ofstream(Real("/victim")) << "v";
  EXPECT_EQ(StatusOf(Service::MakeRequest(0xDD01, 1, 1, Bytes("/victim", false))), 0xC000003Eu);
  EXPECT_TRUE(fs::exists(Real("/victim")));
  // A rename whose n does not land on the source's terminator.
  EXPECT_EQ(StatusOf(Service::MakeRequest(0xDD02, 1, 2, Concat(Concat(Words({3, 0}), Bytes("/victim")), Bytes("/x")))),
            0xC000003Eu);
  EXPECT_TRUE(fs::exists(Real("/victim")));
}

// --- directory listing

TEST_F(FileHandlersTest, AListingIsByteExactInTheFileSystemsOrder) {
  fs::create_directories(Real("/list"));
  std::ofstream(Real("/list/a")) << "";
  std::ofstream(Real("/list/bc")) << "";
  std::vector<std::string> order;  // the order readdir gives
  DIR* dir = ::opendir(Real("/list").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) order.push_back(entry->d_name);
  }
  ::closedir(dir);

  std::vector<std::uint8_t> expected = Concat(Words({0, 37, 0x25, 0xABCD1234, 0, 2}), {});
  expected[0] = 0x26, expected[1] = 0xDD, expected[2] = 1, expected[3] = 0;
  for (const std::string& name : order) {
    expected = Concat(expected, Words({static_cast<std::uint32_t>(name.size() + 1)}));
    expected = Concat(expected, Bytes(name));
  }
  ASSERT_EQ(expected.size(), 37u);
  EXPECT_EQ(Exchange(ListRequest("/list")), expected);

  fs::create_directories(Real("/empty"));
  std::vector<std::uint8_t> empty = Words({0, 25, 0x25, 0x77, 0, 0});
  empty[0] = 0x26, empty[1] = 0xDD, empty[2] = 1;
  empty.push_back(0);
  EXPECT_EQ(Exchange(ListRequest("/empty", 0x77)), empty);

  std::vector<std::uint8_t> error = Words({0, 29, 0x25, 0x99, 0xC0000225, 0});
  error[0] = 0x26, error[1] = 0xDD, error[2] = 1;
  error.resize(29, 0);
  EXPECT_EQ(Exchange(ListRequest("/missing", 0x99)), error);
  EXPECT_TRUE(WaitForLog("Error obtaining contents of directory /missing: "));
}

// The names of a listing reply, walked entry by entry; the walk must end exactly at the reply's end.
std::vector<std::string> ListedNames(const std::vector<std::uint8_t>& reply) {
  std::vector<std::string> names;
  EXPECT_EQ(Word(reply, 4), reply.size());
  std::size_t offset = 24;
  for (std::uint32_t i = 0; i < Word(reply, 20); ++i) {
    const std::uint32_t length = Word(reply, offset);
    if (length == 0 || reply.size() - offset - 4 < length) {
      ADD_FAILURE() << "entry " << i << " runs past the reply";
      return names;
    }
    EXPECT_EQ(reply[offset + 4 + length - 1], 0) << "entry " << i;
    names.emplace_back(reinterpret_cast<const char*>(reply.data() + offset + 4), length - 1);
    offset += 4 + length;
  }
  EXPECT_EQ(offset, reply.size());
  return names;
}

TEST_F(FileHandlersTest, NamesAtNameMaxAndBytesThatAreNoUtf8AreListedAsTheFileSystemHasThem) {
  const std::vector<std::string> names = {std::string(NAME_MAX, 'n'), "\xff\xfe\x80", ".hidden", "a b"};
  fs::create_directories(Real("/odd"));
  for (const std::string& name : names) std::ofstream(Real("/odd/") + name) << "";
  fs::create_symlink(Real("/nowhere"), Real("/odd/dangling"));
  auto listed = ListedNames(Exchange(ListRequest("/odd")));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  expected.push_back("dangling");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

// A listing larger than the kernel takes in one call cannot be delivered: the kernel gets the 29-byte
// error reply instead of nothing, and the directory is read no further than the bound however many
// names a user put in it. Each read of a directory (getdents64) is given at most the bytes it asks for,
// so a handler that asked for fewer bytes than the entries take did not read them all.
TEST_F(FileHandlersTest, AListingTooLargeToDeliverIsAnsweredWithTheErrorReplyAndReadNoFurther) {
  constexpr std::size_t kNames = 8000;        // the bound takes about 500 names this long
  constexpr std::uint64_t kEntryBytes = 280;  // a kernel entry of a NAME_MAX name: 19 + 256, 8-aligned
  fs::create_directories(Real("/huge"));
  const auto nameOf = [](std::size_t i) {
    std::string name = std::to_string(i);
    name.resize(NAME_MAX, 'x');
    return Real("/huge/") + name;
  };
  std::ofstream(nameOf(0)) << "";
  for (std::size_t i = 1; i < kNames; ++i) ASSERT_EQ(::link(nameOf(0).c_str(), nameOf(i).c_str()), 0) << i;

  int reads = 0;
  std::uint64_t asked = 0;
  TestSupport::SyscallStep step;
  step.calls = {SYS_getdents64};
  step.each = [&](const seccomp_data& call) {
    ++reads;
    asked += call.args[2];
  };
  service_->ClearReplies();
  const auto request = ListRequest("/huge", 0x5A);
  ASSERT_TRUE(TestSupport::RunStoppedAtCall(
      step, [&] { GetDirectoryList(7, reinterpret_cast<const _USERPROTO_COMMON*>(request.data())); }));
  ASSERT_TRUE(service_->WaitForReplies(1, kWaitMs));
  const auto reply = service_->Replies().front().bytes;
  ASSERT_EQ(reply.size(), 29u);
  EXPECT_EQ(Word(reply, 4), 29u);
  EXPECT_EQ(Word(reply, 12), 0x5Au);
  EXPECT_EQ(Word(reply, 16), 0xC0000001u);
  EXPECT_EQ(Word(reply, 20), 0u);
  EXPECT_TRUE(WaitForLog("Directory /huge lists more than 131072 bytes"));
  EXPECT_LT(asked, kNames * kEntryBytes) << "the whole directory was read, in " << reads << " reads";
}

// A user's link at the last folder or higher up, to a root-only folder, leads no request there: each
// answers as for a link it cannot follow, and the root-only files are as they were. Root's own link is
// still followed.
TEST_F(FileHandlersTest, AUsersLinkOnThePathIsRefusedAndRootsIsFollowed) {
  constexpr uid_t kUser = 65534;
  for (const char* folder : {"/vault/inner", "/home/u", "/sys"}) fs::create_directories(Real(folder));
  for (const char* file : {"/vault/passwd", "/vault/inner/passwd", "/vault/shadow", "/vault/inner/shadow",
                           "/vault/master", "/vault/victim", "/vault/a", "/home/u/mine", "/home/u/mine2"}) {
    std::ofstream(Real(file)) << file;
    ASSERT_EQ(::chmod(Real(file).c_str(), 0600), 0);
  }
  for (const char* folder : {"/vault", "/vault/inner"}) ASSERT_EQ(::chmod(Real(folder).c_str(), 0700), 0);
  for (const char* folder : {"/home", "/sys"}) ASSERT_EQ(::chmod(Real(folder).c_str(), 0755), 0);
  ASSERT_EQ(::chown(Real("/home/u").c_str(), kUser, kUser), 0);
  for (const char* file : {"/home/u/mine", "/home/u/mine2"}) ASSERT_EQ(::chown(Real(file).c_str(), kUser, kUser), 0);
  fs::create_symlink("/vault", Real("/home/u/x"));       // at the last folder
  fs::create_symlink("../../vault", Real("/home/u/y"));  // higher up, to /vault/inner
  for (const char* link : {"/home/u/x", "/home/u/y"}) ASSERT_EQ(::lchown(Real(link).c_str(), kUser, kUser), 0);
  fs::create_symlink("/vault", Real("/sys/alias"));  // root's

  struct Row {
    std::string what;
    std::vector<std::uint8_t> request;
    std::uint32_t status;  // CmdReturn's, or the listing's at offset 16
    std::string present, absent;
  };
  const Row rows[] = {
      {"delete, last folder", PathRequest(0xDD01, "/home/u/x/passwd"), 0xC0000001, "/vault/passwd", ""},
      {"delete, higher up", PathRequest(0xDD01, "/home/u/y/inner/passwd"), 0xC0000001, "/vault/inner/passwd", ""},
      {"rename from, last folder", RenameRequest("/home/u/x/shadow", "/home/u/taken"), 0xC0000001, "/vault/shadow",
       "/home/u/taken"},
      {"rename from, higher up", RenameRequest("/home/u/y/inner/shadow", "/home/u/taken2"), 0xC0000001,
       "/vault/inner/shadow", "/home/u/taken2"},
      {"rename to, last folder", RenameRequest("/home/u/mine", "/home/u/x/master"), 0xC0000001, "/home/u/mine", ""},
      {"rename to, higher up", RenameRequest("/home/u/mine2", "/home/u/y/inner/planted"), 0xC0000001, "/home/u/mine2",
       "/vault/inner/planted"},
      {"mkdir, last folder", PathRequest(0xDD08, "/home/u/x/made/"), 0xC0000001, "", "/vault/made"},
      {"mkdir, higher up", PathRequest(0xDD08, "/home/u/y/inner/made/deeper"), 0xC0000001, "", "/vault/inner/made"},
      {"list, last folder", ListRequest("/home/u/x"), 0xC0000225, "", ""},
      {"list, higher up", ListRequest("/home/u/y/inner"), 0xC0000225, "", ""},
      {"root's link: delete", PathRequest(0xDD01, "/sys/alias/victim"), 0, "", "/vault/victim"},
      {"root's link: rename", RenameRequest("/sys/alias/a", "/sys/alias/inner/b"), 0, "/vault/inner/b", "/vault/a"},
      {"root's link: mkdir", PathRequest(0xDD08, "/sys/alias/built/"), 0, "/vault/built", ""},
      {"root's link: list", ListRequest("/sys/alias/inner"), 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto reply = Exchange(row.request);
    const bool listing = Word(row.request, 0) == 0x1DD25;  // command and version 1
    EXPECT_EQ(listing ? Word(reply, 16) : ParseCmdReturn(reply).status, row.status);
    if (!row.present.empty()) EXPECT_TRUE(fs::exists(Real(row.present)));
    if (!row.absent.empty()) EXPECT_FALSE(fs::exists(Real(row.absent)));
  }
  std::ifstream master(Real("/vault/master"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(master), {}), "/vault/master");  // not the user's file
}

// A rename acts on its source's name after checking it: the user swaps the file for a link of theirs
// to a root-only folder in between, and root moves that link into a folder only root can change. There
// it stays the user's link: a later request through it reaches nothing.
TEST_F(FileHandlersTest, AUsersLinkThatARenameMovedIntoARootOnlyFolderLeadsNowhere) {
  constexpr int kUser = 65534;
  for (const char* folder : {"/vault", "/home/u", "/dest"}) fs::create_directories(Real(folder));
  for (const char* file : {"/vault/passwd", "/home/u/mine"}) std::ofstream(Real(file)) << file;
  ASSERT_EQ(::chmod(Real("/vault").c_str(), 0700), 0);
  for (const char* folder : {"/home", "/dest"}) ASSERT_EQ(::chmod(Real(folder).c_str(), 0755), 0);
  for (const char* owned : {"/home/u", "/home/u/mine"}) ASSERT_EQ(::chown(Real(owned).c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);  // the user reaches its folder

  TestSupport::SyscallStep step;
  step.calls = {SYS_rename, SYS_renameat, SYS_renameat2};
  step.uid = step.gid = kUser;
  step.action = [&] {
    const std::string swap = Real("/home/u/.swap");
    (void)::symlink("/vault", swap.c_str());
    (void)::rename(swap.c_str(), Real("/home/u/mine").c_str());
  };
  service_->ClearReplies();
  const auto rename = RenameRequest("/home/u/mine", "/dest/mine");
  ASSERT_TRUE(TestSupport::RunStoppedAtCall(
      step, [&] { RenameFile(7, reinterpret_cast<const _USERPROTO_COMMON*>(rename.data())); }));
  ASSERT_TRUE(service_->WaitForReplies(1, kWaitMs));
  ASSERT_TRUE(fs::is_symlink(Real("/dest/mine"))) << "the swapped-in link was not what root moved";

  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/dest/mine/passwd")), 0xC0000001u);
  EXPECT_TRUE(fs::exists(Real("/vault/passwd")));
  EXPECT_EQ(Word(Exchange(ListRequest("/dest/mine")), 16), 0xC0000225u);
}

// A link under the root that names a folder outside it (absolutely, or by climbing) leads nowhere
// outside: it is followed as if the root were "/", and delete and rename act on the link itself.
TEST_F(FileHandlersTest, ALinkUnderTheRootLeadsNoRequestOutsideIt) {
  const std::string outside = root_ / "outside", inner = root_ / "inner";
  fs::create_directories(outside);
  fs::create_directories(inner);
  for (const char* name : {"victim", "victim2", "seen"}) std::ofstream(outside + "/" + name) << "v";
  fs::create_symlink(outside, inner + "/link");
  fs::create_symlink("../outside", inner + "/climb");
  std::ofstream(inner + "/mine") << "m";
  const RootMovedTo moved(inner, root_.path());

  for (const std::string link : {"/link", "/climb"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(StatusOf(PathRequest(0xDD01, link + "/victim")), 0xC0000034u);
    EXPECT_EQ(StatusOf(PathRequest(0xDD08, link + "/made/")), 0xC0000034u);
    EXPECT_EQ(StatusOf(RenameRequest(link + "/victim2", "/stolen")), 0xC0000034u);
    EXPECT_EQ(StatusOf(RenameRequest("/mine", link + "/planted")), 0xC0000034u);
    EXPECT_EQ(Word(Exchange(ListRequest(link)), 16), 0xC0000225u);
  }
  for (const char* name : {"victim", "victim2", "seen"}) EXPECT_TRUE(fs::exists(outside + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(outside + "/made"));
  EXPECT_FALSE(fs::exists(outside + "/planted"));
  EXPECT_FALSE(fs::exists(inner + "/stolen"));
  EXPECT_TRUE(fs::exists(inner + "/mine"));

  // A link that stays inside the root still works; rename and delete act on the link, not what it names.
  fs::create_directories(inner + "/real");
  std::ofstream(inner + "/real/file") << "f";
  fs::create_symlink("/real", inner + "/near");
  EXPECT_EQ(ListedNames(Exchange(ListRequest("/near"))), std::vector<std::string>{"file"});
  EXPECT_EQ(StatusOf(PathRequest(0xDD08, "/near/sub/")), 0u);
  EXPECT_TRUE(fs::is_directory(inner + "/real/sub"));
  EXPECT_EQ(StatusOf(RenameRequest("/near", "/moved")), 0u);
  EXPECT_TRUE(fs::is_symlink(inner + "/moved"));
  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/moved")), 0u);
  EXPECT_FALSE(fs::is_symlink(inner + "/moved"));
  EXPECT_TRUE(fs::exists(inner + "/real/file"));
}

TEST_F(FileHandlersTest, PathsThatAreNoDirectoryOrNoPathAtAllAreRefused) {
  fs::create_directories(Real("/spot"));
  ASSERT_EQ(::mkfifo(Real("/spot/fifo").c_str(), 0600), 0);
  std::ofstream(Real("/spot/file")) << "f";
  for (const char* path : {"/spot/fifo", "/spot/file", "", "/spot/file/"}) {
    SCOPED_TRACE(path);
    const auto reply = Exchange(ListRequest(path));
    ASSERT_EQ(reply.size(), 29u);
    EXPECT_EQ(Word(reply, 16), 0xC0000225u);
  }
  // Deleting and renaming a FIFO touch only the name: nothing opens it.
  EXPECT_EQ(StatusOf(RenameRequest("/spot/fifo", "/spot/fifo2")), 0u);
  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "/spot/fifo2")), 0u);
  EXPECT_EQ(StatusOf(PathRequest(0xDD01, "")), 0xC0000034u);
}

TEST(QvdDirectoryListTest, HiddenNamesAndLongNamesAreListedWhole) {
  const _USERPROTO_COMMON request{0xDD25, 1, 24, 5};
  const std::string longName(255, 'n');
  const auto reply = QvdHandlers::MakeDirectoryListReply(request, 1, {".hidden", longName});
  ASSERT_EQ(reply.size(), 24u + (7 + 5) + (255 + 5));
  EXPECT_EQ(Word(reply, 4), reply.size());
  EXPECT_EQ(Word(reply, 24), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 28)), ".hidden");
  EXPECT_EQ(Word(reply, 36), 256u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 40)), longName);
  EXPECT_EQ(reply.back(), 0);
}

// A directory is read only while the reply listing it stays within the bound, and no reply is built
// past the largest the kernel takes, so each length field fits its 32 bits.
TEST(QvdDirectoryListTest, NamesAreReadAndListedOnlyWithinTheBound) {
  TempDir folder;
  for (const char* name : {"a", "bc", "def"}) folder.Write(name, "");
  const std::size_t whole = 24 + (1 + 5) + (2 + 5) + (3 + 5);
  for (const std::size_t bound : {whole + 1, whole, whole - 1, std::size_t{24}}) {
    SCOPED_TRACE(bound);
    const PathWalk::Fd fd(::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto names = QvdHandlers::ReadDirectoryNames(fd.get(), bound);
    if (bound < whole) {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error(), EOVERFLOW);
      continue;
    }
    ASSERT_TRUE(names) << names.error();
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "bc", "def"}));
  }

  const _USERPROTO_COMMON request{0xDD25, 1, 24, 5};
  const std::size_t longest = QvdHandlers::kMaxDirectoryListReply - 24 - 5;  // one name filling the reply
  EXPECT_EQ(QvdHandlers::MakeDirectoryListReply(request, 1, {std::string(longest, 'n')}).size(),
            QvdHandlers::kMaxDirectoryListReply);
  EXPECT_TRUE(QvdHandlers::MakeDirectoryListReply(request, 1, {std::string(longest + 1, 'n')}).empty());
  EXPECT_TRUE(QvdHandlers::MakeDirectoryListReply(request, 1, std::vector<std::string>(30000, "n")).empty());
}

// --- lookups, against a scripted resolver

// Its settings are written by the test and read on the channel's workers.
struct ScriptedResolver {
  static inline std::atomic<int> addressError{0};
  static inline std::atomic<int> family{AF_INET};
  static inline std::atomic<int> nameError{0};
  static inline std::atomic<int> lastFamily{-1};
  static inline std::mutex lock;
  static inline std::string lastName;

  static std::string LastName() {
    std::lock_guard guard(lock);
    return lastName;
  }
  static int GetAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** result) {
    {
      std::lock_guard guard(lock);
      lastName = node;
    }
    lastFamily = hints->ai_family;
    if (addressError != 0) return addressError;
    auto* info = new addrinfo{};
    info->ai_family = family;
    if (family == AF_INET) {
      auto* address = new sockaddr_in{};
      address->sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.1.2.3", &address->sin_addr);
      info->ai_addr = reinterpret_cast<sockaddr*>(address);
      info->ai_addrlen = sizeof *address;
    } else {
      auto* address = new sockaddr_in6{};
      address->sin6_family = AF_INET6;
      info->ai_addr = reinterpret_cast<sockaddr*>(address);
      info->ai_addrlen = sizeof *address;
    }
    *result = info;
    return 0;
  }
  static void FreeAddrInfo(addrinfo* info) {
    if (info == nullptr) return;
    if (info->ai_family == AF_INET) {
      delete reinterpret_cast<sockaddr_in*>(info->ai_addr);
    } else {
      delete reinterpret_cast<sockaddr_in6*>(info->ai_addr);
    }
    delete info;
  }
  static int GetNameInfo(const sockaddr* address, socklen_t, char* host, socklen_t hostLength, char*, socklen_t, int) {
    if (nameError != 0) return nameError;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    std::snprintf(host, hostLength, "host-%s.example", text);
    return 0;
  }
  static const char* Text(int error) { return error == EAI_NONAME ? "scripted no name" : "scripted failure"; }
};
const QvdResolver::Functions kScripted{&ScriptedResolver::GetAddrInfo, &ScriptedResolver::FreeAddrInfo,
                                       &ScriptedResolver::GetNameInfo, &ScriptedResolver::Text};

class LookupHandlersTest : public HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    ScriptedResolver::addressError = 0;
    ScriptedResolver::family = AF_INET;
    ScriptedResolver::nameError = 0;
    QvdResolver::Set(&kScripted);
  }
  void TearDown() override {
    QvdResolver::Set(nullptr);
    HandlerFixture::TearDown();
  }
  static std::vector<std::uint8_t> Header(std::uint16_t command, std::uint32_t length, std::uint32_t id) {
    std::vector<std::uint8_t> bytes = Words({0, length, id});
    std::memcpy(bytes.data(), &command, 2);
    bytes[2] = 1;
    return bytes;
  }
};

TEST_F(LookupHandlersTest, ANameResolvesToItsFirstIPv4AddressInA37ByteReply) {
  std::vector<std::uint8_t> expected = Concat(Header(0xDD05, 37, 0x44), Words({1, 16}));
  const std::string text = "10.1.2.3";
  expected.insert(expected.end(), text.begin(), text.end());
  expected.resize(37, 0);
  EXPECT_EQ(Exchange(Service::MakeRequest(0xDD04, 1, 0x44, Concat(Words({2}), Bytes("example.test")))), expected);
  EXPECT_EQ(ScriptedResolver::LastName(), "example.test");
  EXPECT_EQ(ScriptedResolver::lastFamily, AF_INET);

  Exchange(Service::MakeRequest(0xDD04, 1, 0x45, Concat(Words({0xFFFFFFFD}), Bytes("any.test"))));
  EXPECT_EQ(ScriptedResolver::lastFamily, 0);  // only the IPv4 bit of the flags counts
}

TEST_F(LookupHandlersTest, NoAddressGivesA21ByteReplyWithOneResult) {
  const std::vector<std::uint8_t> expected = Concat(Concat(Header(0xDD05, 21, 0x46), Words({1, 0})), {0});
  ScriptedResolver::family = AF_INET6;  // a first result of another family
  EXPECT_EQ(Exchange(Service::MakeRequest(0xDD04, 1, 0x46, Concat(Words({0}), Bytes("six.test")))), expected);

  ScriptedResolver::addressError = EAI_NONAME;
  EXPECT_EQ(Exchange(Service::MakeRequest(0xDD04, 1, 0x46, Concat(Words({2}), Bytes("none.test")))), expected);
  EXPECT_TRUE(WaitForLog("getaddrinfo: scripted no name for none.test"));
}

TEST_F(LookupHandlersTest, AnAddressResolvesToItsHostName) {
  const std::string name = "host-192.0.2.7.example";
  std::vector<std::uint8_t> expected = Concat(Header(0xDD07, static_cast<std::uint32_t>(name.size() + 21), 0x47),
                                              Words({1, static_cast<std::uint32_t>(name.size())}));
  expected = Concat(expected, Bytes(name));
  EXPECT_EQ(Exchange(Service::MakeRequest(0xDD06, 1, 0x47, Concat(Words({0}), Bytes("192.0.2.7")))), expected);

  const std::vector<std::uint8_t> nothing = Concat(Concat(Header(0xDD07, 21, 0x48), Words({1, 0})), {0});
  EXPECT_EQ(Exchange(Service::MakeRequest(0xDD06, 1, 0x48, Concat(Words({0}), Bytes("not-an-address")))), nothing);
  EXPECT_FALSE(HasLog("getname returned"));
  ScriptedResolver::nameError = EAI_FAIL;
  EXPECT_EQ(Exchange(Service::MakeRequest(0xDD06, 1, 0x48, Concat(Words({0}), Bytes("192.0.2.8")))), nothing);
  EXPECT_TRUE(WaitForLog("getname returned scripted failure"));
}

// --- containment rules

class ContainmentHandlersTest : public HandlerFixture {
 protected:
  static std::vector<std::uint8_t> Rule(std::uint8_t direction, std::uint8_t action, std::uint8_t lastByte) {
    _NPM_RULE rule;
    NetworkPolicy::InitializeRule(&rule, sizeof rule);
    rule.remote.family = kNpmFamilyIPv4;
    rule.remote.ipv4[0] = 10;
    rule.remote.ipv4[3] = lastByte;
    rule.remotePrefix = 32;
    rule.direction = direction;
    rule.action = action;
    rule.flags = 1;
    std::vector<std::uint8_t> bytes(sizeof rule);
    std::memcpy(bytes.data(), &rule, sizeof rule);
    return bytes;
  }
};

TEST_F(ContainmentHandlersTest, AnEmptyAnchorGivesA17ByteReply) {
  std::vector<std::uint8_t> expected = Words({0, 17, 0x1F, 0});
  expected[0] = 0x20, expected[1] = 0xDD, expected[2] = 1;
  expected.push_back(0);
  EXPECT_EQ(Exchange(Service::MakeRequest(0xDD1F, 1, 0x1F)), expected);
}

TEST_F(ContainmentHandlersTest, RulesSetAreReadBackAsRecords) {
  const auto body =
      Concat(Concat(Words({2}), Rule(kNpmDirectionIn, kNpmActionBlock, 1)), Rule(kNpmDirectionOut, kNpmActionAllow, 2));
  EXPECT_EQ(StatusOf(Service::MakeRequest(0xDD1E, 1, 0x1E, body)), 0u);
  EXPECT_GE(pf_->Rules("com.quorvantine").value_or(std::vector<Platform::KernelSim::PfService::Rule>{}).size(), 2u);

  const auto reply = Exchange(Service::MakeRequest(0xDD1F, 1, 0x20));
  ASSERT_GE(reply.size(), 17u);
  const std::uint32_t count = Word(reply, 12);
  ASSERT_EQ(reply.size(), count * 104u + 17);
  EXPECT_EQ(Word(reply, 4), reply.size());
  EXPECT_EQ(Word(reply, 8), 0x20u);
  bool sawBlockIn = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    _NPM_RULE rule;
    std::memcpy(&rule, reply.data() + 16 + i * 104, sizeof rule);
    sawBlockIn =
        sawBlockIn || (rule.action == kNpmActionBlock && rule.direction == kNpmDirectionIn && rule.remote.ipv4[3] == 1);
  }
  EXPECT_TRUE(sawBlockIn);
}

TEST_F(ContainmentHandlersTest, AFilterThatRefusesIsReportedWithItsStatus) {
  pf_->FailRequest(Platform::PfDevice::DIOCGETRULES, EBUSY);
  EXPECT_NE(StatusOf(Service::MakeRequest(0xDD1F, 1, 0x21)), 0u);
  EXPECT_TRUE(WaitForLog("Failed to containment rules from PF: "));

  pf_->FailRequest(Platform::PfDevice::DIOCXBEGIN, EBUSY);
  EXPECT_NE(StatusOf(Service::MakeRequest(0xDD1E, 1, 0x22, Concat(Words({1}), Rule(1, 2, 3)))), 0u);
  EXPECT_TRUE(WaitForLog("Failed to set PF rules: "));
}

TEST_F(ContainmentHandlersTest, ACountBeyondTheRequestIsRefused) {
  EXPECT_EQ(StatusOf(Service::MakeRequest(0xDD1E, 1, 0x23, Concat(Words({2}), Rule(1, 2, 3)))), 0xC000003Eu);
  EXPECT_EQ(StatusOf(Service::MakeRequest(0xDD1E, 1, 0x23, Concat(Words({0x9D89D8A}), Rule(1, 2, 3)))), 0xC000003Eu);
}

}  // namespace

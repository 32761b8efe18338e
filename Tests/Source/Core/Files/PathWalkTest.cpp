#include "Source/Core/Files/PathWalk.h"

#include "Source/Core/Files/MountType.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Tests/Source/Core/Files/MountLockChurn.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/OpenWatch.h"
#include "Tests/Support/SwapAfterOpen.h"
#include "Tests/Support/SyscallStop.h"

namespace {

constexpr uid_t kUser = 65534;  // a local user who owns a folder the path runs through

// A tree under a temporary folder that only root can change:
//   system/         0700, root's: holds "secret" (0600) and "sub/"
//   trusted/        0755, root's: holds root's links "alias" -> system, "climb" -> ../system, "loop" -> loop,
//                   "slashed" -> system/, "dotted" -> ../system/., and the user's link "moved" -> system
//                   (as a root program's rename leaves it)
//   user/           the user's: holds the user's links "work" -> system, "relative" -> ../system,
//                   "back" -> trusted/alias, and the file "own"
class PathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(base_.path().c_str(), 0711), 0);
    std::filesystem::create_directories(system_ + "/sub");
    ASSERT_EQ(::chmod(system_.c_str(), 0700), 0);
    base_.Write("system/secret", "root only");
    ASSERT_EQ(::chmod((system_ + "/secret").c_str(), 0600), 0);
    std::filesystem::create_directories(trusted_);
    ASSERT_EQ(::chmod(trusted_.c_str(), 0755), 0);
    std::filesystem::create_directories(user_);
    base_.Write("user/own", "the user's");
    ASSERT_EQ(::chown(user_.c_str(), kUser, kUser), 0);
    for (const auto& [link, target] : {std::pair{trusted_ + "/alias", system_},
                                       {trusted_ + "/climb", std::string("../system")},
                                       {trusted_ + "/loop", std::string("loop")},
                                       {trusted_ + "/slashed", system_ + "/"},
                                       {trusted_ + "/dotted", std::string("../system/.")},
                                       {user_ + "/work", system_},
                                       {user_ + "/relative", std::string("../system")},
                                       {user_ + "/back", trusted_ + "/alias"},
                                       {trusted_ + "/moved", system_}}) {
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      if (link.starts_with(user_) || link.ends_with("/moved")) ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
    }
  }

  static struct stat Identity(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  }

  static bool Same(int fd, const std::string& path) {
    struct stat opened {};
    const struct stat expected = Identity(path);
    return ::fstat(fd, &opened) == 0 && opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino;
  }

  // A walk's result: the errno `error`, or (0) a descriptor of `reaches`.
  static void ExpectReaches(const std::expected<PathWalk::Fd, int>& opened, int error, const std::string& reaches) {
    if (error != 0) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), error);
      return;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(Same(opened->get(), reaches));
  }

  TempDir base_;
  std::string system_ = base_ / "system";
  std::string trusted_ = base_ / "trusted";
  std::string user_ = base_ / "user";
};

TEST_F(PathWalkTest, AFolderIsReachedThroughRootsLinksAndNeverThroughAUsers) {
  struct Case {
    std::string path;
    int error;            // 0: opened
    std::string reaches;  // what it opens
  };
  const Case cases[] = {
      {user_, 0, user_},
      {trusted_ + "/alias", 0, system_},
      {trusted_ + "/alias/sub", 0, system_ + "/sub"},
      {trusted_ + "/climb/sub", 0, system_ + "/sub"},
      {trusted_ + "/alias/sub/..", 0, system_},
      {trusted_ + "/./alias//sub/", 0, system_ + "/sub"},
      {base_ / "user/../system/sub", 0, system_ + "/sub"},
      // A link whose text ends in "/" or "/." enters its folder once: ".." leads out of it.
      {trusted_ + "/slashed/..", 0, base_.path()},
      {trusted_ + "/dotted/sub/../../trusted", 0, trusted_},
      {trusted_ + "/./slashed/./sub/./..", 0, system_},
      {user_ + "/work", ELOOP, ""},
      {user_ + "/work/sub", ELOOP, ""},
      {user_ + "/relative", ELOOP, ""},
      {user_ + "/work/../user", ELOOP, ""},
      // Out through root's link and back in through the user's, or the other way round.
      {trusted_ + "/alias/../user/work/sub", ELOOP, ""},
      {user_ + "/back/sub", ELOOP, ""},
      {trusted_ + "/moved/sub", ELOOP, ""},  // the user's link in root's folder
      {trusted_ + "/loop", ELOOP, ""},
      {trusted_ + "/missing", ENOENT, ""},
      {user_ + "/own/sub", ENOTDIR, ""},
      {"", ENOENT, ""},
      {trusted_ + std::string("/alias\0/sub", 11), EINVAL, ""},  // a NUL never cuts a name short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectReaches(PathWalk::OpenFolder(c.path), c.error, c.reaches);
  }
}

// On FUSE, owner and mode are whatever the server says: a local user's server calls its folder root's,
// 0755, and puts a link to root's folder in it. No walk follows it (the cached walk's own test is below:
// it must not even wait for the server).
TEST_F(PathWalkTest, ALinkInAFolderOnFuseIsRefusedWhateverOwnerTheServerClaims) {
  using TestSupport::FuseServer;
  const std::string mount = base_ / "fuse";
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  FuseServer fuse(mount, FuseServer::kAll, {{"link", system_, FuseServer::Entry::kLink}}, 0);
  ASSERT_TRUE(fuse.Mounted());
  struct statfs system {};
  ASSERT_EQ(::statfs(mount.c_str(), &system), 0);
  EXPECT_EQ(system.f_type, FUSE_SUPER_MAGIC);
  const struct stat folder = Identity(mount);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(Identity(fuse / "link/sub").st_ino, Identity(system_ + "/sub").st_ino) << "the server's link leads there";

  struct Case {
    std::string call;
    std::expected<PathWalk::Fd, int> opened;
    std::string reaches;  // root's folder or file, where the link would lead
  };
  Case cases[] = {
      {"OpenFolder", PathWalk::OpenFolder(fuse / "link/sub"), system_ + "/sub"},
      {"OpenRegularFile", PathWalk::OpenRegularFile(fuse / "link/secret", nullptr), system_ + "/secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    if (c.opened) {
      ADD_FAILURE() << (Same(c.opened->get(), c.reaches) ? "followed the link into " + c.reaches : "opened");
      continue;
    }
    EXPECT_EQ(c.opened.error(), ELOOP);
  }
}

// A server that answers look-ups, kept in the kernel's caches, but never a link's text: the cached walk,
// whose caller (a bus thread) nothing may hold, refuses its link without asking it anything. Reading the
// link's text would wait as long as the server likes.
TEST_F(PathWalkTest, TheCachedWalkRefusesALinkOnFuseWithoutWaitingForItsServer) {
  using TestSupport::FuseServer;
  const std::string mount = base_ / "fuse";
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  FuseServer fuse(mount, FuseServer::kAllButLinkTexts, {{"link", system_, FuseServer::Entry::kLink}}, 0);
  ASSERT_TRUE(fuse.Mounted());
  struct stat link {};
  ASSERT_EQ(::lstat((fuse / "link").c_str(), &link), 0) << "looked up: now in the kernel's caches";
  EXPECT_EQ(link.st_uid, 0u);
  for (const std::string& path : {fuse / "link/sub", fuse / "link"}) {
    SCOPED_TRACE(path);
    auto walked = std::async(std::launch::async, [path] { return PathWalk::OpenEntry(path); });
    ASSERT_TRUE(fuse.ReadyWithoutWaiting(walked)) << "waited for the server";
    const auto entry = walked.get();
    ASSERT_FALSE(entry) << (Same(entry->get(), system_) ? "followed the server's link" : "opened");
    EXPECT_EQ(entry.error(), ELOOP);
  }
}

// Runs `body` on a thread of its own, in a mount namespace of its own whose mounts reach no other
// (private): what it mounts goes with the thread.
template <typename Body>
void InOwnMountNamespace(Body body) {
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "no mount namespace of its own: " << errno;
      return;
    }
    body();
  });
  thread.join();
}

// The cached walk tells a mount's type either from the kernel's record of the mount (statmount(2),
// Linux 6.8 and later) or, as on older kernels, from the mount table: each test runs both ways.
// Where the table is read, a look-up after a change waits for the process's table reader within a short
// bound of its clock; the manual clock here never reaches it, so walks wait for the reader however busy
// the machine is.
class CachedWalkTest : public PathWalkTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PathWalkTest::SetUp();
    Files::MountTypeForTests::ReadTableOnly(ReadsTable());
    if (!ReadsTable() && !Files::MountTypeForTests::KernelHasStatmount()) GTEST_SKIP() << "no statmount(2) here";
  }
  void TearDown() override { Files::MountTypeForTests::ReadTableOnly(false); }
  static bool ReadsTable() { return GetParam(); }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
};
INSTANTIATE_TEST_SUITE_P(Ways, CachedWalkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MountTable" : "Statmount"; });

// Whether the calling thread's mount table changed since the last look. A namespace made as a copy of
// another holds copies of its mounts, and when another namespace removes a folder that is a mount point
// in the copy (as every test that mounted on a temporary folder does at its end, on a machine many share),
// the mount leaves the copy too: its table changes though the test changed nothing there.
class TableChanges {
 public:
  bool Changed() {
    pollfd changed{table_.get(), POLLPRI, 0};
    return !table_ || ::poll(&changed, 1, 0) != 0;
  }

 private:
  PathWalk::Fd table_{::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC)};
};

// Users choose how many mounts they make (a FUSE helper allows 1000 by default) and how long their
// lines in the mount table are (a mount point or source of 4 KiB, a space written as 4 bytes): 600 such
// mounts take the table past 9 MiB. Root's link on a mount made afterwards is followed all the same, and
// the table, where it is read, is read once until it changes, not at every walk, and never by the
// walking thread: the process's table reader reads it.
TEST_P(CachedWalkTest, NoLengthOfTheMountTableBlindsTheWalkToRootsLinkOnALaterMount) {
  const std::string stack = base_ / "stack";
  const std::string late = base_ / "late";
  ASSERT_EQ(::mkdir(stack.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(late.c_str(), 0755), 0);
  InOwnMountNamespace([&] {
    const std::string source(4000, ' ');
    for (int i = 0; i < 600; ++i) ASSERT_EQ(::mount(source.c_str(), stack.c_str(), "tmpfs", 0, "size=4k"), 0) << errno;
    ASSERT_EQ(::mount("tmpfs", late.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    ASSERT_EQ(::symlink(system_.c_str(), (late + "/link").c_str()), 0);
    std::ifstream table("/proc/thread-self/mountinfo", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    ASSERT_GT(text.size(), 9u << 20);
    ASSERT_GT(text.rfind(late + " "), text.size() - 4096) << "the later mount's line comes after the users'";

    // Reads for changes made elsewhere (TableChanges) are not counted against the walks.
    TableChanges changes;
    const unsigned long reads = Files::MountTypeForTests::ReaderReads();
    const unsigned long ownBytes = Files::MountTypeForTests::TableBytes();
    for (int walk = 0; walk < 2; ++walk) ExpectReaches(PathWalk::OpenEntry(late + "/link/sub"), 0, system_ + "/sub");
    const unsigned long firstReads = Files::MountTypeForTests::ReaderReads() - reads;
    if (changes.Changed()) {
      EXPECT_GE(firstReads, ReadsTable() ? 1u : 0u);
    } else {
      EXPECT_EQ(firstReads, ReadsTable() ? 1u : 0u);
    }
    // A mount changes the table: what was read of it may no longer hold.
    ASSERT_EQ(::mount("tmpfs", stack.c_str(), "tmpfs", 0, "size=4k"), 0) << errno;
    changes.Changed();
    ExpectReaches(PathWalk::OpenEntry(late + "/link/sub"), 0, system_ + "/sub");
    const unsigned long laterReads = Files::MountTypeForTests::ReaderReads() - reads - firstReads;
    if (changes.Changed()) {
      EXPECT_GE(laterReads, ReadsTable() ? 1u : 0u);
    } else {
      EXPECT_EQ(laterReads, ReadsTable() ? 1u : 0u);
    }
    // Of its own table, the walking thread read only the first piece after each change: for the link's
    // mount, and for the tree's own where the kernel gave a cached look-up up (others' mounts moving the
    // mount lock).
    EXPECT_LE(Files::MountTypeForTests::TableBytes() - ownBytes, 4 * Files::kOwnTableBytes);
  });
}

// The kernel gives up a lookup in its caches (EAGAIN) when the mount lock moves while it looks (any mount
// of the system changes, in whatever namespace): programs that keep mounting and unmounting must not
// make a walk through root's link on a mount they leave alone fail. Here every other lookup is given up,
// as such a change would: on a mount not known local (answered here as a network share's) it is tried
// again in the caches, on the local one it is made outside them.
TEST_P(CachedWalkTest, MountsChangingElsewhereDuringItsLookupsDoNotFailTheWalk) {
  struct Case {
    std::string path;
    std::string reaches;
    const char* type;  // answered for the tree's mount; nullptr: the type it has
  };
  const Case cases[] = {
      {trusted_ + "/slashed/../user/own", user_ + "/own", nullptr},
      {trusted_ + "/alias/sub", system_ + "/sub", nullptr},
      {user_ + "/../user/own", user_ + "/own", nullptr},
      {user_ + "/../user/own", user_ + "/own", "nfs"},  // no link: none is followed on a share
  };
  const dev_t device = Identity(base_.path()).st_dev;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " on " + (c.type != nullptr ? c.type : "its own mount"));
    if (c.type != nullptr) Files::MountTypeForTests::Answer(device, c.type);
    int lookups = 0;
    int givenUp = 0;
    std::expected<PathWalk::Fd, int> opened = std::unexpected(0);
    TestSupport::SyscallStep step;
    step.calls = {SYS_openat2};
    step.fail = [&](const seccomp_data&) { return ++lookups % 2 == 1 ? (++givenUp, EAGAIN) : 0; };
    const bool ran = TestSupport::RunStoppedAtCall(step, [&] { opened = PathWalk::OpenEntry(c.path); });
    Files::MountTypeForTests::Answer(0, {});
    ASSERT_TRUE(ran);
    EXPECT_GE(givenUp, 4) << "too few lookups given up for the check to count";
    ExpectReaches(opened, 0, c.reaches);
  }
}

// A name the kernel's caches do not hold is looked up from its file system only where the mount is known
// local (a local disk's, the kernel's memory's): on a network share, FUSE or a mount whose type cannot be
// told, the server could hold the look-up for good, and the walk answers EAGAIN without asking it. The
// mount here is a tmpfs, its type answered by the test; each name is missing (a tmpfs keeps no entry for a
// missing name, so every cached look-up of it is given up): ENOENT tells it was looked up.
TEST_F(PathWalkTest, ANameNotInTheCachesIsLookedUpOnlyOnAMountKnownLocal) {
  const std::string share = base_ / "share";
  ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
  InOwnMountNamespace([&] {
    ASSERT_EQ(::mount("tmpfs", share.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    const dev_t device = Identity(share).st_dev;
    struct Case {
      const char* name;
      std::expected<std::string, int> type;
      int error;
    };
    const Case cases[] = {
        {"nfs", "nfs", EAGAIN},
        {"cifs", "cifs", EAGAIN},
        {"fuse.sshfs", "fuse.sshfs", EAGAIN},
        {"a type not known here", "newfs", EAGAIN},
        {"a type that cannot be told", std::unexpected(EAGAIN), EAGAIN},
        {"ext4", "ext4", ENOENT},
        {"the tmpfs it is", "tmpfs", ENOENT},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Files::MountTypeForTests::Answer(device, c.type);
      ExpectReaches(PathWalk::OpenEntry(share + "/missing"), c.error, "");
    }
    Files::MountTypeForTests::Answer(0, {});
  });
}

// A local user keeps the kernel's mount lock moving from a namespace of their own, changing no mount
// (MountLockChurn.h): the kernel then gives up the cached look-ups of every other process, a few tries
// at each name not enough (so the test runs alone: "MachineWide" in its name, cmake/QvBuild.cmake). A
// walk of a path of 100 to 150 of root's folders that nobody changes must not fail for it: on a mount
// known local, a look-up the kernel gave up is made outside its caches.
TEST_P(CachedWalkTest, MachineWideMountLockChurnFromAUsersNamespaceFailsNoWalkOfRootsFolders) {
  constexpr int kFewest = 100;
  constexpr int kMost = 150;
  constexpr int kWalks = 500;
  std::vector<std::string> paths{system_};
  std::vector<ino_t> folders{Identity(system_).st_ino};
  for (int depth = 1; depth <= kMost; ++depth) {
    paths.push_back(paths.back() + "/d");
    ASSERT_EQ(::mkdir(paths.back().c_str(), 0755), 0) << errno;
    folders.push_back(Identity(paths.back()).st_ino);
  }
  // Walked once before: the names are in the caches, as those of a file just used are.
  ExpectReaches(PathWalk::OpenEntry(paths.back()), 0, paths.back());
  const std::string point = user_ + "/point";
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  MountLockChurn churn(point, 4);
  const bool ready = churn.Ready();
  if (churn.NoUserNamespaces()) GTEST_SKIP() << "this system lets no user make a user namespace";
  ASSERT_TRUE(ready) << "the user's processes did not begin their look-ups";
  const std::uint64_t lookups = churn.Lookups();
  int walks = 0;
  int failed = 0;
  int firstError = 0;
  // At least kWalks walks, and until the user's look-ups ran beside them.
  const auto end = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  for (; walks < kWalks || churn.Lookups() == lookups; ++walks) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the user's look-ups never ran beside the walks";
    const int depth = kFewest + walks % (kMost - kFewest + 1);
    const auto entry = PathWalk::OpenEntry(paths[depth]);
    struct stat reached {};
    if (!entry || ::fstat(entry->get(), &reached) != 0 || reached.st_ino != folders[depth]) {
      if (failed++ == 0) firstError = entry ? -1 : entry.error();
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << walks << " walks failed, the first with " << firstError;
}

// Where the table is read and gives no type for a mount (here root's own, whose line's head is longer
// than the reader holds), the walk answers EAGAIN, and does not read the whole table again at the next
// walk: only once the table has changed.
TEST_F(PathWalkTest, AMountTheTableGivesNoTypeForIsNotLookedForAgainUntilTheTableChanges) {
  std::string deep = base_.path();
  while (deep.size() < base_.path().size() + Files::MountLineScan::kHeadBytes / 4 + 200) {
    deep += "/" + std::string(200, ' ');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << errno;
  }
  const std::string other = base_ / "other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  Files::MountTypeForTests::ReadTableOnly(true);
  InOwnMountNamespace([&] {
    ASSERT_EQ(::mount("tmpfs", deep.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    ASSERT_EQ(::symlink(system_.c_str(), (deep + "/link").c_str()), 0);
    // Reads of the table, by this thread or the process's reader.
    const auto reads = [] {
      EXPECT_TRUE(Files::MountTypeForTests::ReaderDone(60'000));
      return std::pair(Files::MountTypeForTests::TableBytes(), Files::MountTypeForTests::ReaderReads());
    };
    const auto before = reads();
    ExpectReaches(PathWalk::OpenEntry(deep + "/link/sub"), EAGAIN, "");
    const auto first = reads();
    EXPECT_NE(first, before);
    // Walks with no change of the table between them read none of it: a change made elsewhere (above)
    // reads it again, rightly, so the walks are made again until the table stays as it is throughout.
    TableChanges changes;
    const auto end = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    for (bool still = false; !still;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the table never stayed as it was for three walks";
      changes.Changed();
      ExpectReaches(PathWalk::OpenEntry(deep + "/link/sub"), EAGAIN, "");  // after a change elsewhere: read
      const auto read = reads();
      for (int walk = 0; walk < 2; ++walk) ExpectReaches(PathWalk::OpenEntry(deep + "/link/sub"), EAGAIN, "");
      const auto after = reads();
      still = !changes.Changed();
      if (still) EXPECT_EQ(after, read) << "the table read again at every walk";
    }
    const auto unchanged = reads();
    ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    ExpectReaches(PathWalk::OpenEntry(deep + "/link/sub"), EAGAIN, "");
    EXPECT_NE(reads(), unchanged) << "the table not read again once it changed";
  });
  Files::MountTypeForTests::ReadTableOnly(false);
}

// Where the table is read, a walk after a change of the table waits for the process's table reader at
// most a short moment of the clock, then answers EAGAIN (the type cannot be told now); once the reader
// read the table, root's link is followed. The walking threads read no more of the table themselves than
// its first piece, which users' long lines fill here.
TEST_F(PathWalkTest, AfterAChangeOfTheTableAWalkWaitsForItsReaderOnlyAShortMoment) {
  const std::string stack = base_ / "stack";
  const std::string late = base_ / "late";
  ASSERT_EQ(::mkdir(stack.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(late.c_str(), 0755), 0);
  Files::MountTypeForTests::ReadTableOnly(true);
  InOwnMountNamespace([&] {
    const std::string source(4000, ' ');
    for (int i = 0; i < 20; ++i) ASSERT_EQ(::mount(source.c_str(), stack.c_str(), "tmpfs", 0, "size=4k"), 0) << errno;
    ASSERT_EQ(::mount("tmpfs", late.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    ASSERT_EQ(::symlink(system_.c_str(), (late + "/link").c_str()), 0);
    Platform::ManualClock clock;
    const Platform::ScopedCurrentClock useClock(clock);
    const std::uint64_t deadline =
        clock.ContinuousTicks() + Platform::TicksFromMilliseconds(Files::kTableWaitMilliseconds);
    Files::MountTypeForTests::HoldReader(true);
    auto walked = std::async(std::launch::async, [&] {
      auto entry = PathWalk::OpenEntry(late + "/link/sub");
      return std::pair(std::move(entry), Files::MountTypeForTests::TableBytes());
    });
    struct Release {  // a walk waiting longer than its moment still ends before the test does
      Platform::ManualClock& clock;
      ~Release() {
        clock.Advance(Platform::TicksFromSeconds(3600));
        Files::MountTypeForTests::HoldReader(false);
      }
    } release{clock};
    // The walk parks on the clock once: with its moment's deadline, or another that fails the test.
    const auto end = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    bool waited = false;
    while (!(waited = clock.WaitForDeadlineFor(deadline, 5)) && clock.ParkedWaiters() == 0 &&
           std::chrono::steady_clock::now() < end) {
    }
    if (!waited) waited = clock.WaitForDeadlineFor(deadline, 5);  // parked just after the look
    EXPECT_TRUE(waited) << (clock.ParkedWaiters() == 0 ? "the walk did not wait for the reader"
                                                       : "the walk waits for the reader longer than its moment");
    if (!waited) clock.Advance(Platform::TicksFromSeconds(3600));  // whatever its bound, the walk ends
    if (waited) {
      clock.Advance(deadline - clock.ContinuousTicks() - 1);
      EXPECT_TRUE(clock.WaitForDeadlineFor(deadline, std::chrono::milliseconds(TestSupport::kHangBound).count()))
          << "the walk did not wait its whole moment";
      clock.Advance(1);
    }
    ASSERT_EQ(walked.wait_for(TestSupport::kHangBound), std::future_status::ready)
        << "the walk did not end at the end of its moment";
    const auto [entry, walkersBytes] = walked.get();
    Files::MountTypeForTests::HoldReader(false);
    ASSERT_TRUE(waited);
    ExpectReaches(entry, EAGAIN, "");
    // The first piece for the link's mount, and for the tree's own where the kernel gave a cached look-up
    // up meanwhile (others' mounts moving the mount lock).
    EXPECT_LE(walkersBytes, 2 * Files::kOwnTableBytes) << "the walking thread read the table itself";
    const unsigned long ownBytes = Files::MountTypeForTests::TableBytes();
    ExpectReaches(PathWalk::OpenEntry(late + "/link/sub"), 0, system_ + "/sub");
    EXPECT_LE(Files::MountTypeForTests::TableBytes() - ownBytes, 2 * Files::kOwnTableBytes)
        << "the walking thread read the table itself";
  });
  Files::MountTypeForTests::ReadTableOnly(false);
}

// Reading a link's text asks its file system: on a network share whose server stopped, it waits for good.
// The cached walk reads the text of root's link only on a mount whose type says nothing waits on a server
// (a local disk's, the kernel's memory's); on a network file system's, any type it does not know, or where
// the type cannot be told, it answers EAGAIN without reading. The mount here is a tmpfs, its type answered
// by the test.
TEST_F(PathWalkTest, TheCachedWalkReadsNoLinkTextOnAMountWhoseServerCouldHoldIt) {
  const std::string share = base_ / "share";
  ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
  InOwnMountNamespace([&] {
    ASSERT_EQ(::mount("tmpfs", share.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    ASSERT_EQ(::symlink(system_.c_str(), (share + "/link").c_str()), 0);
    const dev_t device = Identity(share).st_dev;
    struct Case {
      const char* name;
      std::expected<std::string, int> type;
      int error;
    };
    const Case cases[] = {
        {"nfs", "nfs", EAGAIN},
        {"nfs4", "nfs4", EAGAIN},
        {"cifs", "cifs", EAGAIN},
        {"smb3", "smb3", EAGAIN},
        {"9p", "9p", EAGAIN},
        {"ceph", "ceph", EAGAIN},
        {"a type not known here", "newfs", EAGAIN},
        {"a type that cannot be told", std::unexpected(EAGAIN), EAGAIN},
        {"the tmpfs it is", "tmpfs", 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Files::MountTypeForTests::Answer(device, c.type);
      ExpectReaches(PathWalk::OpenEntry(share + "/link/sub"), c.error, system_ + "/sub");
    }
    Files::MountTypeForTests::Answer(0, {});
  });
}

// The cached walk remembers the type of a mount it looked up; a mount id that the kernel gives again to
// a later mount (a user's FUSE mounted where root's tmpfs was) must not pass for the earlier mount. One
// thread walks both, as one bus thread would; nothing holds the earlier mount once it is gone, so its id
// is free to be given again.
TEST_P(CachedWalkTest, TheCachedWalkTakesNoLaterMountForOneItLookedUpBefore) {
  using TestSupport::FuseServer;
  const std::string mount = base_ / "mount";
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
  ASSERT_EQ(::symlink(system_.c_str(), (mount + "/link").c_str()), 0);
  std::promise<void> fuseMounted;
  std::promise<bool> onTmpfs;
  std::promise<std::expected<PathWalk::Fd, int>> onFuse;
  auto first = onTmpfs.get_future();
  auto second = onFuse.get_future();
  const std::string reaches = system_ + "/sub";
  std::thread walker([&] {
    const auto entry = PathWalk::OpenEntry(mount + "/link/sub");
    onTmpfs.set_value(entry && Same(entry->get(), reaches));
    fuseMounted.get_future().wait();
    onFuse.set_value(PathWalk::OpenEntry(mount + "/link/sub"));
  });
  EXPECT_TRUE(first.get()) << "root's link on tmpfs is followed";
  EXPECT_EQ(::umount2(mount.c_str(), MNT_DETACH), 0);
  {
    FuseServer fuse(mount, FuseServer::kAllButLinkTexts, {{"link", system_, FuseServer::Entry::kLink}}, 0);
    const bool mounted = fuse.Mounted();
    struct stat link {};
    if (mounted) EXPECT_EQ(::lstat((mount + "/link").c_str(), &link), 0) << "looked up: now in the kernel's caches";
    fuseMounted.set_value();
    const bool inTime = !mounted || fuse.ReadyWithoutWaiting(second);
    walker.join();
    ASSERT_TRUE(mounted);
    EXPECT_TRUE(inTime) << "waited for the server: the FUSE mount was taken for the tmpfs";
    const auto fuseEntry = second.get();
    ASSERT_FALSE(fuseEntry) << "followed the server's link";
    EXPECT_EQ(fuseEntry.error(), ELOOP);
  }
}

// A local user's process that got a descriptor of root's folder `folder` (as a set-uid program that
// opened it hands it on), run as the user and made non-dumpable: its folders in /proc that are not
// world-readable (fd/, task/<tid>/fd/) are then shown as root's, mode 0500, their links as root's, yet
// it chose every one of them.
class UsersProcess {
 public:
  explicit UsersProcess(const std::string& folder) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(report[0]);
      ::close(hold[1]);  // the test's end: the process waits until it closes
      const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      const bool dropped = held >= 0 && ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
                           ::setresuid(kUser, kUser, kUser) == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
      const int answer = dropped ? held : -1;
      (void)!::write(report[1], &answer, sizeof answer);
      char byte;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ > 0 && ::read(report[0], &held_, sizeof held_) != sizeof held_) held_ = -1;
    ::close(report[0]);
  }
  ~UsersProcess() {
    if (hold_ >= 0) ::close(hold_);  // the process ends
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  UsersProcess(const UsersProcess&) = delete;
  UsersProcess& operator=(const UsersProcess&) = delete;

  bool Running() const { return pid_ > 0 && held_ >= 0; }
  std::string Folder() const { return "/proc/" + std::to_string(pid_); }
  int Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int held_ = -1;  // its descriptor of root's folder
};

// In /proc, "root owns the link, in a folder nobody else can write" does not make it a system's own: a
// process folder shows what its process chose. Only the daemon's own is followed (/proc/self and
// /dev/fd -> /proc/self/fd, where callers name the daemon's own descriptors).
TEST_F(PathWalkTest, ALinkInAProcessFolderIsFollowedOnlyInTheDaemonsOwn) {
  UsersProcess user(system_);
  ASSERT_TRUE(user.Running());
  const std::string theirs = user.Folder();
  struct stat fds {};
  ASSERT_EQ(::stat((theirs + "/fd").c_str(), &fds), 0);
  EXPECT_EQ(fds.st_uid, 0u);
  EXPECT_EQ(fds.st_mode & 07777, 0500u) << "shown as root's folder that nobody else can write";
  const std::string held = "/fd/" + std::to_string(user.Held());
  struct stat link {};
  ASSERT_EQ(::lstat((theirs + held).c_str(), &link), 0);
  EXPECT_EQ(link.st_uid, 0u) << "shown as root's link";
  EXPECT_EQ(Identity(theirs + held + "/sub").st_ino, Identity(system_ + "/sub").st_ino) << "the link leads there";

  ASSERT_EQ(::lstat("/proc/self/cwd", &link), 0);  // looked up: in the kernel's caches
  PathWalk::Fd own(::open(system_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(own);
  const std::string mine = "/fd/" + std::to_string(own.get());
  struct Case {
    std::string call;
    std::expected<PathWalk::Fd, int> opened;
    int error;
    std::string reaches;
  };
  const std::string task = theirs + "/task/" + theirs.substr(6);
  Case cases[] = {
      {"OpenFolder " + theirs + held, PathWalk::OpenFolder(theirs + held + "/sub"), ELOOP, ""},
      {"OpenFolder " + task + held, PathWalk::OpenFolder(task + held + "/sub"), ELOOP, ""},
      {"OpenRegularFile " + theirs + held, PathWalk::OpenRegularFile(theirs + held + "/secret", nullptr), ELOOP, ""},
      {"OpenFolder /proc/self" + mine, PathWalk::OpenFolder("/proc/self" + mine + "/sub"), 0, system_ + "/sub"},
      {"OpenFolder /proc/thread-self" + mine, PathWalk::OpenFolder("/proc/thread-self" + mine + "/sub"), 0,
       system_ + "/sub"},
      {"OpenFolder /proc/<pid>" + mine, PathWalk::OpenFolder("/proc/" + std::to_string(::getpid()) + mine + "/sub"), 0,
       system_ + "/sub"},
      // The kernel takes such a link to its file only outside its caches.
      {"OpenEntry /proc/self/cwd", PathWalk::OpenEntry("/proc/self/cwd"), EAGAIN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ExpectReaches(c.opened, c.error, c.reaches);
  }
  // Where the system has /dev/fd, root's link to /proc/self/fd.
  if (::lstat("/dev/fd", &link) == 0 && S_ISLNK(link.st_mode)) {
    ExpectReaches(PathWalk::OpenFolder("/dev" + mine + "/sub"), 0, system_ + "/sub");
  }
}

// A link in the daemon's own process folder (/proc/self/fd/N, /dev/fd/N) stands for the file the
// daemon's descriptor holds, whatever its text says: the text of a removed file's link is its old path
// with " (deleted)" after it, a name its user may give a file of their choice. The walk must reach the
// descriptor's own file, as the kernel does, never the one that now bears that name.
TEST_F(PathWalkTest, TheDaemonsOwnDescriptorLeadsToItsFileNotToWhatItsTextNames) {
  std::filesystem::create_directories(user_ + "/gone/sub");
  base_.Write("user/left", "removed");
  PathWalk::Fd folder(::open((user_ + "/gone").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  PathWalk::Fd file(::open((user_ + "/left").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(folder && file);
  struct stat held {
  }, heldFile{};
  ASSERT_EQ(::fstat(folder.get(), &held), 0);
  ASSERT_EQ(::fstat(file.get(), &heldFile), 0);
  // The user removes both and puts their own in place of what the links' texts now name.
  ASSERT_EQ(::rmdir((user_ + "/gone/sub").c_str()), 0);
  ASSERT_EQ(::rmdir((user_ + "/gone").c_str()), 0);
  ASSERT_EQ(::unlink((user_ + "/left").c_str()), 0);
  std::filesystem::create_directories(user_ + "/gone (deleted)");
  base_.Write("user/left (deleted)", "the user's");
  const std::string folderLink = "/proc/self/fd/" + std::to_string(folder.get());
  const std::string fileLink = "/proc/self/fd/" + std::to_string(file.get());
  char text[PATH_MAX] = {};
  ASSERT_GT(::readlink(folderLink.c_str(), text, sizeof text - 1), 0);
  ASSERT_EQ(std::string(text), user_ + "/gone (deleted)") << "the link's text names the user's new folder";
  PathWalk::Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  // Under a root folder that holds a procfs the descriptor's file may lie outside the root: refused.
  const std::string proc = base_ / "proc";
  ASSERT_EQ(::mkdir(proc.c_str(), 0755), 0);
  ASSERT_EQ(::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0) << errno;
  PathWalk::Fd prefix(::open(base_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(prefix);
  struct Case {
    std::string call;
    std::expected<PathWalk::Fd, int> opened;
    const struct stat* reaches;  // null: refused
  };
  Case cases[] = {
      {"OpenFolder " + folderLink, PathWalk::OpenFolder(folderLink), &held},
      {"OpenUnder / " + fileLink, PathWalk::OpenUnder(top.get(), top.get(), fileLink), &heldFile},
      {"OpenUnder " + base_.path() + " /proc/self/fd",
       PathWalk::OpenUnder(prefix.get(), prefix.get(), "/proc/self/fd/" + std::to_string(folder.get())), nullptr},
  };
  EXPECT_EQ(::umount2(proc.c_str(), MNT_DETACH), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    if (c.reaches == nullptr) {
      ASSERT_FALSE(c.opened);
      EXPECT_EQ(c.opened.error(), ELOOP);
      continue;
    }
    ASSERT_TRUE(c.opened) << c.opened.error();
    struct stat reached {};
    ASSERT_EQ(::fstat(c.opened->get(), &reached), 0);
    EXPECT_TRUE(reached.st_dev == c.reaches->st_dev && reached.st_ino == c.reaches->st_ino)
        << "reached the file that now bears the link's text";
  }
}

// ".." leads back to the folder the walk came from. Once the walk has entered the user's folder "d",
// the user moves it into a shared folder (as /tmp is: root's, anyone may add to it) where root keeps a
// folder "x" of its own: ".." out of "d" must not lead there, nor to whatever else the user chooses.
TEST_F(PathWalkTest, DotDotOutOfAFolderItsUserMovedDuringTheWalkIsRefused) {
  const std::string shared = base_ / "shared";
  std::filesystem::create_directories(shared + "/x");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod((shared + "/x").c_str(), 0700), 0);
  struct Case {
    std::string path;    // "user/x" as the path names it
    std::string opened;  // the folder entered just before the user moves "d"
  };
  const Case cases[] = {
      {user_ + "/d/../x", "d"},
      {user_ + "/d/e/../../x", "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::create_directories(user_ + "/d/e");
    std::filesystem::create_directories(user_ + "/x");
    for (const char* folder : {"/d", "/d/e", "/x"}) ASSERT_EQ(::chown((user_ + folder).c_str(), kUser, kUser), 0);
    SwapAfterOpen::then = [&] {
      const int gid = ::setfsgid(kUser);
      const int uid = ::setfsuid(kUser);
      EXPECT_EQ(::rename((user_ + "/d").c_str(), (shared + "/d").c_str()), 0) << errno;
      ::setfsuid(static_cast<uid_t>(uid));
      ::setfsgid(static_cast<gid_t>(gid));
    };
    SwapAfterOpen::path = c.opened;
    auto opened = PathWalk::OpenFolder(c.path);
    EXPECT_TRUE(SwapAfterOpen::path.empty()) << "the walk never entered " << c.opened;
    ASSERT_FALSE(opened) << "went on from where the user moved the folder, into "
                         << (Same(opened->get(), shared + "/x") ? "root's folder in the shared one" : "another");
    EXPECT_EQ(opened.error(), ESTALE);
    std::filesystem::remove_all(shared + "/d");
  }
}

TEST_F(PathWalkTest, AParentIsWalkedAndItsLastComponentLeftUnfollowed) {
  struct Case {
    std::string path;
    int error;
    std::string folder;
    std::string name;
  };
  const Case cases[] = {
      {user_ + "/own", 0, user_, "own"},
      {user_ + "/work", 0, user_, "work"},  // the link itself is the caller's to judge
      {trusted_ + "/alias/secret", 0, system_, "secret"},
      {user_ + "/work/secret", ELOOP, "", ""},
      {user_ + "/relative/secret", ELOOP, "", ""},
      {user_ + "/", EISDIR, "", ""},
      {user_ + "/.", EISDIR, "", ""},
      {user_ + "/..", EISDIR, "", ""},
      {"", ENOENT, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto parent = PathWalk::OpenParent(c.path);
    if (c.error != 0) {
      ASSERT_FALSE(parent);
      EXPECT_EQ(parent.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parent) << parent.error();
    EXPECT_TRUE(Same(parent->folder.get(), c.folder));
    EXPECT_EQ(parent->name, c.name);
  }
  // A bare name lies in the current directory.
  auto bare = PathWalk::OpenParent("name");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(Same(bare->folder.get(), "."));
  EXPECT_EQ(bare->name, "name");
}

// Under base_ as the root, root's links to "/system", past the top with "..", and to a file are
// followed inside it; a user's link is refused wherever it lies, the last component included.
TEST_F(PathWalkTest, UnderARootLinksStayInsideItAndAUsersAreRefused) {
  for (const auto& [link, target] : {std::pair{"top", "/system"},
                                     {"above", "../../../system"},
                                     {"file", "/system/secret"},
                                     {"dangling", "/system/missing"},
                                     {"topslash", "/system/"},
                                     {"fileslash", "/system/secret/."}}) {
    ASSERT_EQ(::symlink(target, (trusted_ + "/" + link).c_str()), 0);
  }
  PathWalk::Fd root(::open(base_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  struct Case {
    std::string start;  // the folder a relative path starts at
    std::string path;
    int error;
    std::string reaches;
  };
  const std::string base = base_.path();
  const Case cases[] = {
      {base, "/trusted/climb/sub", 0, system_ + "/sub"},
      {base, "/trusted/top/secret", 0, system_ + "/secret"},
      {base, "/trusted/above/sub/", 0, system_ + "/sub"},
      {base, "/trusted/file", 0, system_ + "/secret"},
      {base, "/../../system/secret", 0, system_ + "/secret"},
      {base, "/user/own", 0, user_ + "/own"},
      {user_, "own", 0, user_ + "/own"},
      {user_, "../system/secret", 0, system_ + "/secret"},
      {system_, "../../../user", 0, user_},
      {system_, "/trusted/top/sub", 0, system_ + "/sub"},
      {base, "/trusted/topslash/../user", 0, user_},
      {base, "/trusted/fileslash", ENOTDIR, ""},  // a link ending in "/." names a folder
      {base, "/trusted/alias", ENOENT, ""},       // its absolute target lies under the root, where there is none
      {base, "/trusted/dangling", ENOENT, ""},
      {base, "/user/relative", ELOOP, ""},
      {base, "/user/relative/secret", ELOOP, ""},
      {user_, "relative/secret", ELOOP, ""},
      {base, "/trusted/top/../user/relative/sub", ELOOP, ""},
      {base, "/trusted/loop", ELOOP, ""},
      {base, "/user/own/", ENOTDIR, ""},
      {base, "/trusted/file/.", ENOTDIR, ""},
      {base, "/user/own/x", ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " + " + c.path);
    PathWalk::Fd start(::open(c.start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(start);
    ExpectReaches(PathWalk::OpenUnder(root.get(), start.get(), c.path), c.error, c.reaches);
  }
}

TEST_F(PathWalkTest, OnlyARegularFileReachedWithoutAUsersLinkIsOpened) {
  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((base_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::symlink((system_ + "/secret").c_str(), (trusted_ + "/secret").c_str()), 0);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {user_ + "/own", 0},
      {trusted_ + "/alias/secret", 0},
      {user_ + "/work/secret", ELOOP},
      {trusted_ + "/secret", ELOOP},  // a link at the name is never followed, root's neither
      {user_, EISDIR},
      {base_ / "fifo", EINVAL},
      {base_ / "null", EINVAL},
      {user_ + "/missing", ENOENT},
      {user_ + std::string("/own\0.txt", 9), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat info {};
    auto opened = PathWalk::OpenRegularFile(c.path, &info);
    if (c.error != 0) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(Same(opened->get(), c.path));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_ino, Identity(c.path).st_ino);
    char byte = 0;
    EXPECT_EQ(::read(opened->get(), &byte, 1), 1);
    const int mode = ::fcntl(opened->get(), F_GETFL);
    EXPECT_EQ(mode & O_ACCMODE, O_RDONLY);
    EXPECT_NE(mode & O_NONBLOCK, 0);
  }
}

TEST_F(PathWalkTest, AnEntryOfAnyKindIsReachedWithoutAUsersLink) {
  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((base_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(::symlink((system_ + "/secret").c_str(), (trusted_ + "/secret").c_str()), 0);
  ASSERT_EQ(::symlink((system_ + "/secret").c_str(), (user_ + "/secret").c_str()), 0);
  ASSERT_EQ(::lchown((user_ + "/secret").c_str(), kUser, kUser), 0);
  struct Case {
    std::string path;
    int error;
    std::string reaches;
  };
  const Case cases[] = {
      {user_ + "/own", 0, user_ + "/own"},
      {trusted_ + "/secret", 0, system_ + "/secret"},  // root's link at the name
      {trusted_ + "/alias/secret", 0, system_ + "/secret"},
      {trusted_ + "/alias/sub/.", 0, system_ + "/sub"},
      {trusted_ + "/slashed/../user/own", 0, user_ + "/own"},
      {trusted_ + "/dotted/..", 0, base_.path()},
      {base_ / "fifo", 0, base_ / "fifo"},
      {base_ / "null", 0, base_ / "null"},
      {user_ + "/secret", ELOOP, ""},  // the user's link at the name
      {user_ + "/work/secret", ELOOP, ""},
      {user_ + "/back/secret", ELOOP, ""},
      {user_ + "/own/", ENOTDIR, ""},
      {user_ + "/own/.", ENOTDIR, ""},
      {user_ + "/missing", ENOENT, ""},  // looked up outside the caches: the mount is local
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = PathWalk::OpenEntry(c.path);
    if (c.error != 0) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error(), c.error);
      continue;
    }
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_TRUE(Same(entry->get(), c.reaches));
    EXPECT_EQ(::fcntl(entry->get(), F_GETFL) & O_PATH, O_PATH);
  }
}

// Opening a FIFO releases its writer and opening a device runs its driver: neither may be opened at all,
// which inotify sees (a real open is reported, the O_PATH look at the entry is not).
TEST_F(PathWalkTest, AFifoOrADeviceIsNeverOpened) {
  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((base_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  for (const std::string name : {"fifo", "null"}) {
    SCOPED_TRACE(name);
    TestSupport::OpenWatch watch(base_ / name);
    ASSERT_TRUE(watch.Watching());
    EXPECT_FALSE(PathWalk::OpenRegularFile(base_ / name, nullptr));
    EXPECT_TRUE(PathWalk::OpenEntry(base_ / name));
    EXPECT_FALSE(watch.Opened()) << "the file was opened";
    // The watch does see a real open, so the check above can fail.
    PathWalk::Fd real(::open((base_ / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(real);
    EXPECT_TRUE(watch.Opened());
  }
}

}  // namespace

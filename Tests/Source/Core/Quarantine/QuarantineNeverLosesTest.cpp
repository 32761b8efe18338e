// A quarantine deletes the user's file: whatever happens around it (links in any folder of the path,
// the file written while it is copied, a kill or no descriptor left at any step, actions and purges on
// a stale listing) the file stays at its path or in a releasable copy, and nothing else is touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineCopy.h"
#include "Source/Core/Quarantine/QuarantineFiles.h"
#include "Source/Core/Quarantine/QuarantineLease.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;
using QuarantineFiles::Fd;

constexpr std::uint64_t kDay = 864'000'000'000ULL;

// What the step hook does in the running test (reset around every test).
struct HookPlan {
  QuarantineStep at = QuarantineStep::UnderWayWritten;
  std::function<void()> action;
  std::function<void(QuarantineStep)> each;  // at every step
};
HookPlan& Plan() {
  static HookPlan plan;
  return plan;
}
// The plan is the test thread's: steps the deletion worker reaches on its retries are not planned for.
std::atomic<std::thread::id> gPlanThread;
void RunPlan(QuarantineStep step) {
  if (std::this_thread::get_id() != gPlanThread.load()) return;
  if (step == Plan().at && Plan().action) Plan().action();
  if (Plan().each) Plan().each(step);
}

// Runs `work` in a child process that starts its own store (no thread runs in this process when it
// forks); true when the child was killed by SIGKILL, bounded by minutes.
bool KilledInChild(const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    if (QuarantineInitialize() != STATUS_SUCCESS) _exit(2);
    const std::u16string device = Wide(kTestDevice);
    const UNICODE_STRING deviceText = View(device);
    const std::uint8_t writable = 1, no = 0;
    if (SaveVolumeData({&deviceText, &writable, &no, &no, &no}) != STATUS_SUCCESS) _exit(3);
    work();
    _exit(0);
  }
  if (child < 0) return false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      (void)waitpid(child, &status, 0);
      ADD_FAILURE() << "the child hung";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Files (not folders) anywhere under `folder`.
std::size_t FilesUnder(const std::string& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += !entry.is_directory();
  return count;
}

class QuarantineNeverLoses : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    MountTestVolume();
    Plan() = HookPlan{};
    gPlanThread = std::this_thread::get_id();
    SetQuarantineStepHook(&RunPlan);
  }
  void TearDown() override {
    SetQuarantineStepHook(nullptr);
    Plan() = HookPlan{};
    StoreFixture::TearDown();
  }

  List ListAll(const SIZED_BUFFER* filter = nullptr, const std::uint64_t* maxAge = nullptr) {
    List list;
    EXPECT_EQ(GetQuarantinedFiles(filter, maxAge, &list.head), STATUS_SUCCESS);
    return list;
  }

  // base/a/b/c/<name> holding `bytes`, the local user's (base and each folder on the way too), and a
  // decoy tree of root's base/decoy/a/b/c/ holding `decoyBytes` under the same name when given.
  static void MakeTrees(const std::string& base, const std::string& name, const std::string& bytes,
                        const std::string* decoyBytes) {
    fs::create_directories(base + "/a/b/c");
    fs::create_directories(base + "/decoy/a/b/c");
    WriteAll(base + "/a/b/c/" + name, bytes);
    if (decoyBytes != nullptr) WriteAll(base + "/decoy/a/b/c/" + name, *decoyBytes);
    for (const std::string& own : {base, base + "/a", base + "/a/b", base + "/a/b/c", base + "/a/b/c/" + name}) {
      ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0) << own;
    }
  }
  // What is wrong with the link a user puts on the path: where it lies, or whose it is.
  enum class LinkKind { kRootsInTheUsersFolder, kTheUsersInRootsFolders };
  static constexpr LinkKind kLinkKinds[] = {LinkKind::kRootsInTheUsersFolder, LinkKind::kTheUsersInRootsFolders};
  static const char* Describe(LinkKind kind) {
    return kind == LinkKind::kRootsInTheUsersFolder ? "root's link in the user's folder"
                                                    : "the user's link in root's folders";
  }
  // Swaps folder `depth` of base/a/b/c (0: a, 1: a/b, 2: a/b/c) for a link to the decoy tree's one: a
  // link of root's in a folder of the user's, or the user's own link with base and every folder down to
  // the link root's again (0755), so that the link's owner is all that is wrong.
  static void SwapForLink(const std::string& base, int depth, LinkKind kind) {
    static const char* const kFolders[] = {"/a", "/a/b", "/a/b/c"};
    const std::string link = base + kFolders[depth];
    fs::rename(link, base + "/moved");
    fs::create_directory_symlink(base + "/decoy" + kFolders[depth], link);
    if (kind == LinkKind::kRootsInTheUsersFolder) return;
    for (int folder = -1; folder < depth; ++folder) {
      const std::string own = folder < 0 ? base : base + kFolders[folder];
      ASSERT_EQ(chown(own.c_str(), 0, 0), 0) << own;
      ASSERT_EQ(chmod(own.c_str(), 0755), 0) << own;
    }
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0) << link;
  }

  // The file is whole at its path, or one releasable record of it restores it there.
  void ExpectAtItsPathOrReleasable(const std::string& path, const std::string& content) {
    List listed = ListAll();
    for (QUARANTINE_INFO* r : listed.records()) EXPECT_NE(r->State, QuarantineStateUnderWay) << "left under way";
    if (!fs::exists(path)) {
      ASSERT_EQ(listed.records().size(), 1u) << "the file is neither at its path nor quarantined";
      EXPECT_EQ(listed.head->State, QuarantineStateQuarantined) << "the only copy cannot be released";
      EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
    }
    EXPECT_EQ(ReadAll(path), content);
  }
};

TEST_F(QuarantineNeverLoses, AUsersLinkInAnyFolderOfThePathIsNeverFollowed) {
  for (const LinkKind kind : kLinkKinds) {
    for (int depth = 0; depth < 3; ++depth) {
      SCOPED_TRACE(std::string(Describe(kind)) + ", depth " + std::to_string(depth));
      const std::string base = files_ + "/quarantine" + std::to_string(static_cast<int>(kind)) + std::to_string(depth);
      const std::string decoy = "another tree's file of the same name";
      MakeTrees(base, "victim", "the user's file", &decoy);
      SwapForLink(base, depth, kind);
      const std::string path = base + "/a/b/c/victim";

      EXPECT_EQ(Quarantine(path, Sha256Of("the user's file")), nullptr);
      EXPECT_FALSE(NT_SUCCESS(status_));
      EXPECT_EQ(detail_, 0x1004);
      // The descriptor the actor quarantines through is opened the same way.
      const std::u16string wide = Wide(path);
      const UNICODE_STRING text = View(wide);
      int descriptor = -1;
      std::uint8_t attributes[kQuarantineUnixAttributesSize];
      EXPECT_FALSE(NT_SUCCESS(QuarantineOpenOriginal(&text, &descriptor, attributes)));
      EXPECT_EQ(descriptor, -1);

      EXPECT_EQ(ReadAll(base + "/decoy/a/b/c/victim"), decoy);
      EXPECT_EQ(FilesUnder(base + "/moved"), 1u) << "the user's file stays where it was";
      List listed = ListAll();
      for (QUARANTINE_INFO* r : listed.records()) EXPECT_NE(r->State, QuarantineStateQuarantined);
    }
  }
}

// Opening a FIFO releases its writer and opening a device runs its driver as root: the quarantine, the
// actor's open and the removal's look at the name (a FIFO put there once the name was checked) tell such
// a file from a regular one before any open, and open none. inotify reports a real open, not the look.
TEST_F(QuarantineNeverLoses, AFifoOrADeviceAtThePathIsNeverOpened) {
  const auto watchOpens = [](const std::string& path) {
    Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_TRUE(watch && inotify_add_watch(watch.get(), path.c_str(), IN_OPEN) >= 0) << path;
    return watch;
  };
  const auto opened = [](const Fd& watch) {
    alignas(inotify_event) char events[4096];
    return read(watch.get(), events, sizeof events) > 0;
  };
  const std::u16string wide = Wide(files_ + "/special");
  const UNICODE_STRING text = View(wide);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::function<void()> open;
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
  const auto device = [](const std::string& path) {
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // the null device
  };
  const auto quarantine = [&] {
    EXPECT_EQ(Quarantine(files_ + "/special", HashOf(7)), nullptr);
    EXPECT_EQ(detail_, QuarantineDetail::kOriginalNotOpened);
  };
  const auto openOriginal = [&] {
    int descriptor = -1;
    std::uint8_t attributes[kQuarantineUnixAttributesSize];
    EXPECT_EQ(QuarantineOpenOriginal(&text, &descriptor, attributes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(descriptor, -1);
  };
  const Case cases[] = {{"a FIFO quarantined", fifo, quarantine},
                        {"a device quarantined", device, quarantine},
                        {"a FIFO opened for the actor", fifo, openOriginal},
                        {"a device opened for the actor", device, openOriginal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = files_ + "/special";
    c.make(path);
    const Fd watch = watchOpens(path);
    c.open();
    EXPECT_FALSE(opened(watch)) << "opened";
    // The watch does see a real open, so the check above can fail.
    Fd real(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(real && opened(watch));
    fs::remove(path);
  }

  SCOPED_TRACE("a FIFO put at the name once the removal checked it");
  const std::string content = "the detected bytes";
  const std::string path = MakeFile("swapped", content);
  Fd watch;
  Plan().at = QuarantineStep::OriginalChecked;
  Plan().action = [&] {
    fs::rename(path, path + ".kept");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    watch = watchOpens(path);
  };
  List owned{Quarantine(path, Sha256Of(content))};
  ASSERT_TRUE(watch);
  EXPECT_FALSE(opened(watch)) << "opened";
  EXPECT_TRUE(fs::is_fifo(path));
  EXPECT_EQ(ReadAll(path + ".kept"), content);
}

TEST_F(QuarantineNeverLoses, ReleaseFollowsNoUsersLinkInAnyFolderOfTheOriginalPath) {
  for (const LinkKind kind : kLinkKinds) {
    for (int depth = 0; depth < 3; ++depth) {
      SCOPED_TRACE(std::string(Describe(kind)) + ", depth " + std::to_string(depth));
      const std::string base = files_ + "/release" + std::to_string(static_cast<int>(kind)) + std::to_string(depth);
      MakeTrees(base, "payload", "restored bytes", nullptr);
      auto hash = Sha256Of("restored bytes");
      const std::string path = base + "/a/b/c/payload";
      List owned{Quarantine(path, hash)};
      ASSERT_NE(owned.head, nullptr) << std::hex << status_ << " " << detail_;
      SwapForLink(base, depth, kind);

      SIZED_BUFFER filter = Buffer(hash);
      List listed = ListAll(&filter);
      EXPECT_NE(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
      EXPECT_EQ(FilesUnder(base + "/decoy"), 0u) << "nothing was written into the other tree";
      EXPECT_TRUE(fs::exists(Narrow(owned.head->DataFilePath))) << "the quarantined copy is kept";
      for (QUARANTINE_INFO* r : ListAll(&filter).records()) {
        if (Narrow(r->OriginalPath) != path) continue;
        EXPECT_EQ(r->State, QuarantineStateQuarantined) << "no longer releasable";
        EXPECT_EQ(r->Detail, 0x2002);
      }
    }
  }
}

TEST_F(QuarantineNeverLoses, ANameOfTheLongestLengthIsRestored) {
  // 84 characters of three UTF-8 bytes each: 252 bytes, just under the longest name.
  const std::u16string name(84, u'\u6587');
  std::string utf8;
  for (int i = 0; i < 84; ++i) utf8 += "\xE6\x96\x87";
  const std::string path = files_ + "/" + utf8;
  WriteAll(path, "a file with a long name");
  const std::u16string wide = Wide(files_ + "/") + name;
  const UNICODE_STRING text = View(wide);
  Hash hash = Sha256Of("a file with a long name");
  SIZED_BUFFER buffer = Buffer(hash);
  QUARANTINE_INFO* info = nullptr;
  std::uint16_t detail = 0;
  ASSERT_EQ(QuarantineFile(&text, &buffer, &info, &detail, 0, nullptr), STATUS_SUCCESS);
  List owned{info};
  ASSERT_FALSE(fs::exists(path));

  List listed = ListAll(&buffer);
  ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(listed.head->State, QuarantineStateReleased);
  EXPECT_EQ(listed.head->Detail, 0x7000);
  EXPECT_EQ(ReadAll(path), "a file with a long name");
}

TEST_F(QuarantineNeverLoses, AFileThatChangedWhileItWasCopiedStaysWhereItIs) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"bytes appended", [](const std::string& path) { std::ofstream(path, std::ios::app) << " and more"; }},
      {"cut short", [](const std::string& path) { fs::resize_file(path, 3); }},
  };
  std::uint8_t seed = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        MakeFile(std::string("changing-") + std::to_string(seed), "the bytes at first " + std::to_string(seed));
    Plan().at = QuarantineStep::Copied;
    Plan().action = [&] { c.change(path); };
    const std::string before = ReadAll(path);
    Hash hash = Sha256Of(before);
    EXPECT_EQ(Quarantine(path, hash), nullptr);
    EXPECT_EQ(status_, STATUS_QV_SHARING_VIOLATION);
    EXPECT_EQ(detail_, 0x100D);
    EXPECT_NE(ReadAll(path), before) << "the change took place";
    EXPECT_TRUE(fs::exists(path)) << "a file whose copy differs is never deleted";
    SIZED_BUFFER filter = Buffer(hash);
    List listed = ListAll(&filter);
    ASSERT_EQ(listed.records().size(), 1u);
    EXPECT_EQ(listed.head->State, QuarantineStateFailed);
    EXPECT_FALSE(fs::exists(Narrow(listed.head->DataFilePath)));
    ++seed;
  }
  for (const std::string& name : FolderNames()) EXPECT_NE(name.front(), '.') << "a partial copy stayed: " << name;
}

// Bytes written after the copy was checked, while it is stored and recorded, are in no copy either: the
// file they went to must not be deleted.
TEST_F(QuarantineNeverLoses, AFileWrittenWhileItsCopyIsStoredIsNotDeleted) {
  std::uint8_t seed = 110;
  for (const QuarantineStep step : {QuarantineStep::DataStored, QuarantineStep::RecordStored}) {
    SCOPED_TRACE(static_cast<int>(step));
    const std::string path = MakeFile("late-" + std::to_string(seed), "the bytes at first " + std::to_string(seed));
    const std::string before = ReadAll(path);
    Plan().at = step;
    Plan().action = [&] { std::ofstream(path, std::ios::app) << " and more"; };
    (void)Quarantine(path, Sha256Of(before));
    ASSERT_TRUE(fs::exists(path)) << "the bytes written late were deleted with the file";
    EXPECT_EQ(ReadAll(path), before + " and more");
    ++seed;
  }
}

// The file copied must be the one asked for: bytes without the requested SHA-256 (another file at the
// path, one byte of a long file) are neither stored nor deleted, and the refusal is recorded.
TEST_F(QuarantineNeverLoses, AFileWithoutTheRequestedHashIsNeitherDeletedNorStored) {
  // Long files are read in several pieces by the copier's reader thread; the last byte differs.
  std::string several(3 * QuarantineCopier::kSlotBytes + 5, 'q');
  std::string severalLastByte = several;
  severalLastByte.back() = 'r';
  struct Case {
    const char* what;
    std::string bytes;      // at the path
    std::string requested;  // the bytes whose SHA-256 is asked for
  };
  const Case cases[] = {
      {"another file's bytes", "someone else's file", "the file the request names"},
      {"an empty file", "", "x"},
      {"a longer file of the same start", "the first bytes, and more", "the first bytes"},
      {"the last byte of a file of several pieces", several, severalLastByte},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeFile("unmatched-" + std::to_string(n++), c.bytes);
    Hash requested = Sha256Of(c.requested);
    EXPECT_EQ(Quarantine(path, requested), nullptr);
    EXPECT_EQ(status_, STATUS_QV_HASH_MISMATCH);
    EXPECT_EQ(detail_, QuarantineDetail::kCopyHashMismatch);
    EXPECT_EQ(ReadAll(path), c.bytes) << "the file was deleted";
    SIZED_BUFFER filter = Buffer(requested);
    List listed = ListAll(&filter);
    ASSERT_EQ(listed.records().size(), 1u);
    EXPECT_EQ(listed.head->State, QuarantineStateFailed);
    EXPECT_EQ(listed.head->Detail, QuarantineDetail::kCopyHashMismatch);
    EXPECT_EQ(listed.head->Status, STATUS_QV_HASH_MISMATCH);
    EXPECT_FALSE(fs::exists(Narrow(listed.head->DataFilePath))) << "the unmatched bytes were stored";
    for (const std::string& name : FolderNames()) EXPECT_NE(name.front(), '.') << "a partial copy stayed: " << name;

    // Asked for with its own SHA-256, the same file is quarantined.
    List own{Quarantine(path, Sha256Of(c.bytes))};
    ASSERT_NE(own.head, nullptr) << std::hex << status_ << " " << detail_;
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(QuarantineNeverLoses, AKillAtEveryStepLeavesTheFileAtItsPathOrReleasableAfterARestart) {
  struct Case {
    QuarantineStep step;
    bool originalGone;  // the original disappears at that step too (someone deleted it; an older build)
  };
  const Case cases[] = {{QuarantineStep::UnderWayWritten, false}, {QuarantineStep::Copied, false},
                        {QuarantineStep::DataStored, false},      {QuarantineStep::DataStored, true},
                        {QuarantineStep::RecordStored, false},    {QuarantineStep::OriginalAside, false},
                        {QuarantineStep::OriginalDeleted, false}};
  const std::string content = "the user's only copy";
  const std::string path = files_ + "/killed";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step) * 10 + c.originalGone);
    QuarantineFinalize();
    fs::remove_all(folder_);
    WriteAll(path, content);
    // Killed at the step.
    ASSERT_TRUE(KilledInChild([&] {
      Plan().at = c.step;
      Plan().action = [&] {
        if (c.originalGone) unlink(path.c_str());
        raise(SIGKILL);
      };
      (void)Quarantine(path, Sha256Of(content));
    }));
    ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
    ExpectAtItsPathOrReleasable(path, content);
  }
}

TEST_F(QuarantineNeverLoses, NoDescriptorLeftAtAWriteLeavesTheFileAtItsPathOrReleasable) {
  const QuarantineStep steps[] = {QuarantineStep::DataStored, QuarantineStep::RecordStored,
                                  QuarantineStep::OriginalDeleted};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::uint8_t seed = 50;
  for (const QuarantineStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    const std::string content = "held by the descriptors that are left " + std::to_string(seed);
    const std::string path = MakeFile("exhausted-" + std::to_string(seed), content);
    // From the step on no descriptor can be opened: the lowest free one is over the limit.
    Plan().at = step;
    Plan().action = [&] {
      const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lowest, 0);
      close(lowest);
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(lowest);
      (void)setrlimit(RLIMIT_NOFILE, &low);
    };
    Hash hash = Sha256Of(content);
    List owned{Quarantine(path, hash)};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    Plan().action = nullptr;
    SIZED_BUFFER filter = Buffer(hash);
    List listed = ListAll(&filter);
    if (!fs::exists(path)) {
      ASSERT_EQ(listed.records().size(), 1u);
      EXPECT_EQ(listed.head->State, QuarantineStateQuarantined) << "the only copy cannot be released";
      EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
    }
    EXPECT_EQ(ReadAll(path), content);
    ++seed;
  }
}

TEST_F(QuarantineNeverLoses, APurgeOrUnwhitelistTakesOnlyTheRecordItListed) {
  using Action = NTSTATUS (*)(QUARANTINE_INFO*);
  const Action actions[] = {&PurgeQuarantinedFiles, &UnwhitelistQuarantinedFiles};
  std::uint8_t seed = 60;
  for (const Action action : actions) {
    SCOPED_TRACE(seed);
    // The same content quarantined twice from one path: the same file names.
    const std::string content = "quarantined twice " + std::to_string(seed);
    const std::string path = MakeFile("again-" + std::to_string(seed), content);
    Hash hash = Sha256Of(content);
    List first{Quarantine(path, hash)};
    ASSERT_NE(first.head, nullptr);
    // The record is a month old when it is listed for the purge.
    first.head->QuarantineTime -= 31 * kDay;
    ASSERT_EQ(PersistQuarantineInfo(first.head), STATUS_SUCCESS);
    const std::uint64_t maxAge = 30 * kDay;
    List old = ListAll(nullptr, &maxAge);
    ASSERT_EQ(old.records().size(), 1u);

    // Released and quarantined anew between the listing and the purge: same file names.
    SIZED_BUFFER filter = Buffer(hash);
    List released = ListAll(&filter);
    ASSERT_EQ(ReleaseQuarantinedFiles(released.head), STATUS_SUCCESS);
    List second{Quarantine(path, hash)};
    ASSERT_NE(second.head, nullptr);

    EXPECT_EQ(action(old.head), STATUS_SUCCESS);
    List now = ListAll(&filter);
    ASSERT_EQ(now.records().size(), 1u) << "the new record was taken";
    EXPECT_EQ(now.head->State, QuarantineStateQuarantined);
    ASSERT_EQ(ReleaseQuarantinedFiles(now.head), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(path), content);
    ++seed;
  }
}

TEST_F(QuarantineNeverLoses, AnActionOnAStaleListingActsOnTheRecordAsItStandsNow) {
  using Action = NTSTATUS (*)(QUARANTINE_INFO*);
  struct Case {
    const char* what;
    Action first, second;
  };
  const Case cases[] = {{"release twice", &ReleaseQuarantinedFiles, &ReleaseQuarantinedFiles},
                        {"release, then delete", &ReleaseQuarantinedFiles, &DeleteQuarantinedFiles},
                        {"delete, then release", &DeleteQuarantinedFiles, &ReleaseQuarantinedFiles},
                        {"delete twice", &DeleteQuarantinedFiles, &DeleteQuarantinedFiles}};
  std::uint8_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = "content " + std::to_string(seed);
    const std::string path = MakeFile("stale-" + std::to_string(seed), content);
    Hash hash = Sha256Of(content);
    List owned{Quarantine(path, hash)};
    ASSERT_NE(owned.head, nullptr);
    SIZED_BUFFER filter = Buffer(hash);
    List one = ListAll(&filter), other = ListAll(&filter);
    ASSERT_EQ(c.first(one.head), STATUS_SUCCESS);
    const std::string metadata = ReadAll(Narrow(owned.head->DataFilePath) + ".qvq");
    const std::string atPath = fs::exists(path) ? ReadAll(path) : "";

    EXPECT_EQ(c.second(other.head), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(Narrow(owned.head->DataFilePath) + ".qvq"), metadata) << "the record was overwritten";
    EXPECT_EQ(other.head->State, one.head->State);
    EXPECT_EQ(other.head->Detail, one.head->Detail);
    EXPECT_EQ(other.head->Status, one.head->Status);
    EXPECT_EQ(fs::exists(path) ? ReadAll(path) : "", atPath);
    ++seed;
  }
}

TEST_F(QuarantineNeverLoses, AQuarantineOfAFileAlreadyQuarantinedThatFailsKeepsTheRecordReleasable) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> atPath;  // what the path holds at the second quarantine
  };
  const Case cases[] = {{"the path is empty", [](const std::string&) {}},
                        {"the path holds other bytes", [](const std::string& path) { WriteAll(path, "other"); }},
                        {"the path is a FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0600); }}};
  std::uint8_t seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = "kept " + std::to_string(seed++);
    const std::string path = MakeFile("again-" + std::to_string(seed), content);
    Hash hash = Sha256Of(content);
    List first{Quarantine(path, hash)};
    ASSERT_NE(first.head, nullptr) << status_;
    c.atPath(path);
    EXPECT_EQ(Quarantine(path, hash), nullptr);
    EXPECT_FALSE(NT_SUCCESS(status_));
    // The first copy is the only one of the file: its record must still restore it.
    SIZED_BUFFER filter = Buffer(hash);
    List listed = ListAll(&filter);
    ASSERT_EQ(listed.records().size(), 1u);
    EXPECT_EQ(listed.head->State, QuarantineStateQuarantined) << "the only copy cannot be released";
    std::error_code ignored;
    fs::remove(path, ignored);
    EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(path), content);
  }
}

// The user can put another file at the original's name at any moment before it is removed: only the
// file that was copied, unchanged, is ever removed; any other is kept at the name or, when the name was
// taken again meanwhile, beside it under a name of its own.
TEST_F(QuarantineNeverLoses, AFilePutAtTheNameWhileTheOriginalIsRemovedIsKept) {
  struct Case {
    const char* what;
    std::function<void(QuarantineStep, const std::string& path)> each;
    NTSTATUS status;
    std::vector<std::string> kept;  // contents that must stay in the folder
  };
  const Case cases[] = {
      {"a file renamed over the name after it was checked",
       [this](QuarantineStep step, const std::string& path) {
         if (step != QuarantineStep::OriginalChecked) return;
         WriteAll(files_ + "/newcomer", "someone else's file");
         fs::rename(files_ + "/newcomer", path);
       },
       STATUS_SUCCESS,
       {"someone else's file"}},
      {"and another put at the name once the first was moved aside",
       [this](QuarantineStep step, const std::string& path) {
         if (step == QuarantineStep::OriginalChecked) {
           WriteAll(files_ + "/newcomer", "someone else's file");
           fs::rename(files_ + "/newcomer", path);
         } else if (step == QuarantineStep::OriginalAside) {
           WriteAll(path, "a third file");
         }
       },
       STATUS_SUCCESS,
       {"a third file", "someone else's file"}},
      {"the original written after it was checked",
       [](QuarantineStep step, const std::string& path) {
         if (step == QuarantineStep::OriginalChecked) std::ofstream(path, std::ios::app) << " and more";
       },
       STATUS_QV_SHARING_VIOLATION,
       {}},
  };
  std::uint8_t seed = 130;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(files_);
    fs::create_directories(files_);
    const std::string content = "the copied file " + std::to_string(seed++);
    const std::string path = MakeFile("raced", content);
    Plan().each = [&](QuarantineStep step) { c.each(step, path); };
    List owned{Quarantine(path, Sha256Of(content))};
    Plan().each = nullptr;
    EXPECT_EQ(status_, c.status);
    std::vector<std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(files_)) {
      if (!entry.is_directory()) contents.push_back(ReadAll(entry.path()));
    }
    std::sort(contents.begin(), contents.end());
    if (c.status == STATUS_QV_SHARING_VIOLATION) {
      EXPECT_EQ(contents, std::vector<std::string>{content + " and more"}) << "the written file stays";
      continue;
    }
    EXPECT_EQ(contents, c.kept) << "a file not copied was removed";
    EXPECT_EQ(detail_, QuarantineDetail::kOriginalAlreadyGone);
    ASSERT_NE(owned.head, nullptr);
    EXPECT_EQ(owned.head->State, QuarantineStateQuarantined);
  }
  for (const auto& entry : fs::recursive_directory_iterator(files_)) {
    EXPECT_FALSE(entry.is_directory()) << "a private folder stayed: " << entry.path();
  }
}

// The owner of a file can write new bytes of the same size into it and set its modification time back:
// no look at the file tells the bytes from the copied ones. A file written, or open for writing, once
// it was last looked at stays at its path with its bytes, and the quarantine fails like one of a file
// written while it was copied (the record says failed; the copy of the old bytes is kept beside it).
class QuarantineWrittenOriginal : public QuarantineNeverLoses {
 protected:
  void TearDown() override {
    QuarantineFiles::SetLeaseTaker(nullptr);
    QuarantineNeverLoses::TearDown();
  }

  // Writes `bytes` over the start of the file open as `fd` and sets its access and modification times
  // back to those of `before`: only the change time, which nobody can set, tells.
  static void WriteUnseen(int fd, const std::string& bytes, const struct stat& before) {
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
  }
  // Waits until a change made now gets a later change time than `path` has: on a coarse clock a write
  // in the same tick would keep the change time, and no look at all could tell.
  void WaitForALaterChangeTime(const std::string& path) const {
    struct stat file {};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    const std::string probe = root_.path() + "/probe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      WriteAll(probe, "tick");
      struct stat now {};
      ASSERT_EQ(stat(probe.c_str(), &now), 0);
      if (now.st_ctim.tv_sec > file.st_ctim.tv_sec ||
          (now.st_ctim.tv_sec == file.st_ctim.tv_sec && now.st_ctim.tv_nsec > file.st_ctim.tv_nsec)) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock does not move";
    }
  }

  // True when files here can be leased (not on every file system, nor where leases are turned off):
  // without, a file open for writing but not written is removed as one whose bytes are read again.
  bool Leasable() const {
    const std::string probe = MakeFile("leasable", "");
    Fd fd(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
    const bool leased = fd && fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0;
    if (leased) (void)fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    fs::remove(probe);
    return leased;
  }

  // The quarantine failed as one of a changed file: `expected` at the path, one record, failed.
  void ExpectKept(const std::string& path, const std::string& expected, QUARANTINE_INFO* info) {
    EXPECT_EQ(status_, STATUS_QV_SHARING_VIOLATION);
    EXPECT_EQ(detail_, QuarantineDetail::kSizeNotRead);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(fs::exists(path) ? ReadAll(path) : "(gone)", expected) << "the written file was removed";
    List listed = ListAll();
    ASSERT_EQ(listed.records().size(), 1u);
    EXPECT_EQ(listed.head->State, QuarantineStateFailed);
    for (const auto& entry : fs::directory_iterator(files_)) {
      EXPECT_FALSE(entry.is_directory()) << "a private folder stayed: " << entry.path();
    }
  }
};

TEST_F(QuarantineWrittenOriginal, AFileWrittenOrOpenForWritingOnceLookedAtStays) {
  if (!Leasable()) GTEST_SKIP() << "files cannot be leased here";
  struct Case {
    const char* what;
    bool openThroughout;  // open for writing from before the quarantine
    bool write;           // new bytes of the same size written, the times set back, after the last look
    bool closeAfterWrite;
  };
  const Case cases[] = {
      {"written and its times set back, then closed", false, true, true},
      {"written and its times set back, and held open", false, true, false},
      {"held open for writing throughout, nothing written", true, false, false},
  };
  std::uint8_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(files_);
    fs::remove_all(folder_);
    fs::create_directories(files_);
    const std::string content = "the bytes copied " + std::to_string(seed++);
    const std::string written = "THE BYTES WRITTEN" + content.substr(17);
    ASSERT_EQ(written.size(), content.size());
    const std::string path = MakeFile("written", content);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    Fd writer(c.openThroughout ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1);
    Plan().at = QuarantineStep::OriginalChecked;
    Plan().action = [&] {
      if (!c.write) return;
      WaitForALaterChangeTime(path);
      writer.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(writer);
      WriteUnseen(writer.get(), written, before);
      if (c.closeAfterWrite) writer.reset();
    };
    QUARANTINE_INFO* info = Quarantine(path, Sha256Of(content));
    List owned{info};
    Plan() = HookPlan{};
    writer.reset();
    ExpectKept(path, c.write ? written : content, info);
  }
}

// A writer who opens the file while it is being removed waits for the lease, whose break asks the
// process to let go: the file stays, and the signal the kernel sends the lease's holder ends nothing.
TEST_F(QuarantineWrittenOriginal, AWriterOpeningTheFileWhileItIsRemovedKeepsItAndEndsNothing) {
  if (!Leasable()) GTEST_SKIP() << "files cannot be leased here";
  const std::string content = "the file a writer asks for";
  const std::string path = MakeFile("asked", content);
  const std::string other = root_.path() + "/other name";
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  int openError = 0;
  Plan().at = QuarantineStep::OriginalAside;
  Plan().action = [&] {
    // Not waiting: the open fails at once, and the lease's break is under way all the same.
    const int fd = open(other.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    openError = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
  };
  QUARANTINE_INFO* info = Quarantine(path, Sha256Of(content));
  List owned{info};
  Plan() = HookPlan{};
  EXPECT_EQ(openError, EWOULDBLOCK) << "the file could be opened for writing while it was being removed";
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGIO)) << "the break's signal is left for the process";
  ExpectKept(path, content, info);
  // Nobody is kept waiting: the lease is given up.
  Fd writer(open(other.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(writer) << strerror(errno);
}

// A store through a shared writable mapping into a page already written through it changes no time at
// all, and once the mapping is gone nobody has the file open for writing: the lease is had, and only the
// bytes, read again under it, tell. The file stays.
TEST_F(QuarantineWrittenOriginal, BytesStoredThroughAMappingWithNoTimeChangedKeepTheFile) {
  if (!Leasable()) GTEST_SKIP() << "files cannot be leased here";
  const std::string content = "the bytes mapped and copied";
  const std::string written = "THE BYTES mapped and copied";
  const std::string path = MakeFile("mapped", content);
  char* mapped = nullptr;
  {
    Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    void* map = mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    mapped = static_cast<char*>(map);
  }
  // The page's first store changes the times (before the copy); later ones do not.
  mapped[0] = content[0];
  Plan().at = QuarantineStep::OriginalChecked;
  Plan().action = [&] {
    std::memcpy(mapped, written.data(), written.size());
    EXPECT_EQ(munmap(mapped, content.size()), 0);
    mapped = nullptr;
  };
  QUARANTINE_INFO* info = Quarantine(path, Sha256Of(content));
  List owned{info};
  Plan() = HookPlan{};
  if (mapped != nullptr) munmap(mapped, content.size());
  ExpectKept(path, written, info);
}

// Where no lease can be had, the file's bytes are read again once it is aside: a writer who had it open
// from before and writes unseen there keeps it; a file nobody wrote is removed and releasable.
TEST_F(QuarantineWrittenOriginal, WithoutLeasesTheBytesAsideAreHashedAgain) {
  QuarantineFiles::SetLeaseTaker([](int) {
    errno = EINVAL;
    return -1;
  });
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "written unseen once aside" : "not written");
    fs::remove_all(files_);
    fs::remove_all(folder_);
    fs::create_directories(files_);
    const std::string content = "the bytes without a lease";
    const std::string written = "THE BYTES without a lease";
    const std::string path = MakeFile("unleased", content);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    Fd writer;
    Plan().each = [&](QuarantineStep step) {
      if (!write) return;
      if (step == QuarantineStep::OriginalChecked) writer.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
      if (step == QuarantineStep::OriginalAside) {
        ASSERT_TRUE(writer);
        WriteUnseen(writer.get(), written, before);
      }
    };
    QUARANTINE_INFO* info = Quarantine(path, Sha256Of(content));
    List owned{info};
    Plan() = HookPlan{};
    writer.reset();
    if (write) {
      ExpectKept(path, written, info);
      continue;
    }
    ASSERT_NE(info, nullptr) << std::hex << status_;
    EXPECT_FALSE(fs::exists(path));
    ExpectAtItsPathOrReleasable(path, content);
  }
}

// A release killed at any moment leaves nothing in the user's folder but the restored file, and a record
// that restores it.
TEST_F(QuarantineNeverLoses, AReleaseKilledBeforeItsFileIsInPlaceLeavesNothingAndTheRecordReleasable) {
  const std::string content = "restored after a kill";
  const std::string path = files_ + "/released";
  Hash hash = Sha256Of(content);
  WriteAll(path, content);
  List owned{Quarantine(path, hash)};
  ASSERT_NE(owned.head, nullptr) << std::hex << status_;
  QuarantineFinalize();
  // Killed once the restored bytes are written and flushed, before they are at the path.
  ASSERT_TRUE(KilledInChild([&] {
    Plan().at = QuarantineStep::RestoreWritten;
    Plan().action = [] { raise(SIGKILL); };
    SIZED_BUFFER filter = Buffer(hash);
    List listed;
    if (GetQuarantinedFiles(&filter, nullptr, &listed.head) == STATUS_SUCCESS)
      (void)ReleaseQuarantinedFiles(listed.head);
  }));
  ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
  for (const auto& entry : fs::directory_iterator(files_)) ADD_FAILURE() << "left behind: " << entry.path();
  ExpectAtItsPathOrReleasable(path, content);
}

// The user may create a file at the original path while the restored bytes are written: it is theirs.
TEST_F(QuarantineNeverLoses, AFileCreatedAtThePathDuringARestoreIsKeptAndTheRecordReleasable) {
  const std::string content = "the quarantined file";
  const std::string path = MakeFile("contended", content);
  Hash hash = Sha256Of(content);
  List owned{Quarantine(path, hash)};
  ASSERT_NE(owned.head, nullptr);
  Plan().at = QuarantineStep::RestoreWritten;
  Plan().action = [&] { WriteAll(path, "the user's new file"); };
  SIZED_BUFFER filter = Buffer(hash);
  List listed = ListAll(&filter);
  EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_QV_OBJECT_NAME_COLLISION);
  Plan().action = nullptr;
  EXPECT_EQ(ReadAll(path), "the user's new file");
  EXPECT_EQ(listed.head->State, QuarantineStateQuarantined);
  EXPECT_EQ(FilesUnder(files_), 1u) << "nothing else stays beside it";
  fs::remove(path);
  List again = ListAll(&filter);
  EXPECT_EQ(ReleaseQuarantinedFiles(again.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), content);
}

// A removal killed once the name was moved into its private folder leaves that folder in the user's
// folder, root's and unreadable to the user, holding the file that stood at the name (the copied one, or
// one the user put there since). The next release or quarantine in that folder puts what it holds back
// beside it under a name of its own and removes the folder.
TEST_F(QuarantineNeverLoses, WhatAKilledRemovalLeftAsideIsPutBackByTheNextReleaseOrQuarantineThere) {
  struct Case {
    const char* what;
    bool newcomer;  // another file was renamed over the name after the original was checked
    bool release;   // the release of the record comes next, else a quarantine of another file there
  };
  const Case cases[] = {{"the copied file, then a release", false, true},
                        {"another file put at the name, then a release", true, true},
                        {"the copied file, then a quarantine of another file", false, false}};
  const std::string content = "the file that was copied";
  const std::string path = files_ + "/aside";
  Hash hash = Sha256Of(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuarantineFinalize();
    fs::remove_all(folder_);
    fs::remove_all(files_);
    fs::create_directories(files_);
    WriteAll(path, content);
    ASSERT_TRUE(KilledInChild([&] {
      Plan().each = [&](QuarantineStep step) {
        if (step == QuarantineStep::OriginalChecked && c.newcomer) {
          WriteAll(files_ + "/newcomer", "someone else's file");
          fs::rename(files_ + "/newcomer", path);
        }
        if (step == QuarantineStep::OriginalAside) raise(SIGKILL);
      };
      (void)Quarantine(path, hash);
    }));
    ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
    MountTestVolume();
    // Decoys under names of the same form: a folder others can enter and a FIFO are not the store's.
    const std::string decoyFolder = files_ + "/.qv-00000000000000aa.del";
    const std::string decoyFifo = files_ + "/.qv-00000000000000bb.del";
    fs::create_directory(decoyFolder);
    fs::permissions(decoyFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    WriteAll(decoyFolder + "/file", "a folder of the user's");
    ASSERT_EQ(mkfifo(decoyFifo.c_str(), 0600), 0);
    std::vector<std::string> expected{content};  // what the user's folder must hold in the end
    if (c.newcomer) expected.push_back("someone else's file");
    if (c.release) {
      SIZED_BUFFER filter = Buffer(hash);
      List listed = ListAll(&filter);
      ASSERT_EQ(listed.records().size(), 1u);
      EXPECT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
      EXPECT_EQ(ReadAll(path), content);
      if (!c.newcomer) expected.push_back(content);  // the original kept, and its copy restored
    } else {
      const std::string other = MakeFile("other", "another file");
      List owned{Quarantine(other, Sha256Of("another file"))};
      ASSERT_NE(owned.head, nullptr) << std::hex << status_;
      EXPECT_FALSE(fs::exists(other));
    }
    EXPECT_EQ(ReadAll(decoyFolder + "/file"), "a folder of the user's");
    EXPECT_TRUE(fs::is_fifo(decoyFifo));
    fs::remove_all(decoyFolder);
    fs::remove(decoyFifo);
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(files_)) {
      if (entry.is_directory()) {
        ADD_FAILURE() << "a private folder stayed: " << entry.path();
      } else {
        contents.push_back(ReadAll(entry.path()));
      }
    }
    std::sort(contents.begin(), contents.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents, expected);
  }
}

}  // namespace

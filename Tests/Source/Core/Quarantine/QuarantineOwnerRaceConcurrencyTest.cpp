// The owner of a quarantined file races the store's removal of it: the private folder the original is
// moved into is the store's own, but it lies in the owner's folder, where the owner may rename or remove
// it, or put another of the store's own at its name, between the store's system calls. Such a failure of
// the store's own steps never passes for the original being gone, and replaces nothing: the removal is
// queued (detail 0x1017) and the deletion worker removes the file.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineLease.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/SyscallStop.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;

constexpr uid_t kOwner = 65534;
constexpr gid_t kOwnerGroup = 65534;

// The name of the store's private folder in `folder`, or "" when there is none.
std::string PrivateFolderName(int folder) {
  DIR* listing = fdopendir(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string found;
  if (listing == nullptr) return found;
  while (const dirent* entry = readdir(listing)) {
    if (std::string_view(entry->d_name).ends_with(".del")) found = entry->d_name;
  }
  closedir(listing);
  return found;
}

// Whether `call` is system call `number` on a name (its second argument) that ends with `ending`.
bool CallOnName(const seccomp_data& call, long number, std::string_view ending) {
  return call.nr == number && TestSupport::CallText(call, 1).ends_with(ending);
}

// Runs `action` with the owner's file-system identity on the calling thread.
void AsOwner(const std::function<void()>& action) {
  const int gid = setfsgid(kOwnerGroup);
  const int uid = setfsuid(kOwner);
  action();
  setfsuid(static_cast<uid_t>(uid));
  setfsgid(static_cast<gid_t>(gid));
}

// The deletion worker's reports: how many, and the status of the last.
std::atomic<int> s_Reports{0};
std::atomic<std::uint64_t> s_ReportedStatus{0};
void CountReport(std::uint32_t, NTSTATUS, std::uint32_t, std::uint32_t, std::uint64_t p1, std::uint64_t,
                 std::uint64_t) {
  s_ReportedStatus = p1;
  ++s_Reports;
}

// What the store's step hook does in the running test.
std::function<void(QuarantineStep)>& StepAction() {
  static std::function<void(QuarantineStep)> action;
  return action;
}
void RunStepAction(QuarantineStep step) {
  if (StepAction()) StepAction()(step);
}

class QuarantineOwnerRaceConcurrency : public StoreFixture {
 protected:
  void SetUp() override {
    s_Reports = 0;
    s_ReportedStatus = 0;
    SetQuarantineErrorReporter(&CountReport);
    StoreFixture::SetUp();
    MountTestVolume();
    // The owner's folder: the owner may rename and remove anything in it.
    ASSERT_EQ(chown(files_.c_str(), kOwner, kOwnerGroup), 0);
    ASSERT_EQ(chmod(files_.c_str(), 0755), 0);
    // Opened here: the racer, as the owner, cannot pass the test's private root above it.
    owners_ = open(files_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(owners_, 0);
  }
  void TearDown() override {
    SetQuarantineStepHook(nullptr);
    StepAction() = nullptr;
    QuarantineFiles::SetLeaseTaker(nullptr);
    if (owners_ >= 0) close(owners_);
    StoreFixture::TearDown();
    SetQuarantineErrorReporter(nullptr);
  }

  // A step the owner takes, as the owner, right after the store's system call `call` (mkdirat, openat)
  // on its private folder, before the store's next call on a file or folder.
  static TestSupport::SyscallStep OwnerStep(long call, std::function<void()> action) {
    TestSupport::SyscallStep step;
    step.calls = {SYS_mkdirat,  SYS_openat,    SYS_fstat,    SYS_newfstatat, SYS_statx,
                  SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_linkat,     SYS_getdents64};
    step.after = [call](const seccomp_data& made) { return CallOnName(made, call, ".del"); };
    step.uid = static_cast<int>(kOwner);
    step.gid = static_cast<int>(kOwnerGroup);
    step.action = std::move(action);
    return step;
  }

  // Quarantines `path` on a thread stopped for the owner's `step`, the new record in `info`: whether the
  // step ran.
  bool QuarantineRaced(const TestSupport::SyscallStep& step, const std::string& path, Hash hash,
                       QUARANTINE_INFO** info) {
    return TestSupport::RunStoppedAtCall(step, [&] { *info = Quarantine(path, hash); });
  }

  // The record of `path` lists as releasable, its deletion queued.
  static void ExpectRecordedQueued(const std::string& path) {
    List listed;
    ASSERT_EQ(GetQuarantinedFiles(nullptr, nullptr, &listed.head), STATUS_SUCCESS);
    bool recorded = false;
    for (QUARANTINE_INFO* record : listed.records()) {
      if (Narrow(record->OriginalPath) != path) continue;
      recorded = true;
      EXPECT_EQ(record->State, QuarantineStateQuarantined);
      EXPECT_EQ(record->Detail, QuarantineDetail::kDeletionQueued);
    }
    EXPECT_TRUE(recorded);
  }

  int owners_ = -1;
};

TEST_F(QuarantineOwnerRaceConcurrency, APrivateFolderTakenAwayIsAFailureToRemoveNeverTheOriginalGone) {
  std::string held = files_ + "/left aside/file";  // what a killed removal left aside, wherever it is now
  struct Case {
    const char* what;
    long call;                              // the store's system call on its private folder that the owner answers
    std::function<void(int folder)> owner;  // in the owner's folder, as the owner
  };
  const Case cases[] = {
      {"renamed away as soon as it is made", SYS_mkdirat,
       [](int folder) {
         const std::string name = PrivateFolderName(folder);
         EXPECT_EQ(renameat(folder, name.c_str(), folder, "taken away"), 0) << strerror(errno);
       }},
      {"removed while still empty once the store opened it", SYS_openat,
       [](int folder) {
         const std::string name = PrivateFolderName(folder);
         EXPECT_EQ(unlinkat(folder, name.c_str(), AT_REMOVEDIR), 0) << strerror(errno);
       }},
      // A removal killed between its move aside and its unlink left its private folder (nobody else can
      // write in it) holding the file it moved; the owner renamed it since, so nothing put that file back.
      {"replaced before the store opens it by a killed removal's, holding a file", SYS_mkdirat,
       [&](int folder) {
         const std::string name = PrivateFolderName(folder);
         EXPECT_EQ(renameat(folder, "left aside", folder, name.c_str()), 0) << strerror(errno);
         held = files_ + "/" + name + "/file";
       }},
  };
  ASSERT_EQ(mkdir((files_ + "/left aside").c_str(), 0700), 0);
  WriteAll(held, "a file put at the name since");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = "the detected file's bytes " + std::to_string(round);
    const std::string path = MakeFile("detected" + std::to_string(round++), content);
    ASSERT_EQ(chown(path.c_str(), kOwner, kOwnerGroup), 0);
    ASSERT_TRUE(WorkerIdle());

    QUARANTINE_INFO* info = nullptr;
    const bool raced = QuarantineRaced(OwnerStep(c.call, [&] { c.owner(owners_); }), path, Sha256Of(content), &info);
    List owned{info};
    ASSERT_TRUE(raced);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(detail_, QuarantineDetail::kDeletionQueued) << "the original was taken for gone";
    EXPECT_EQ(ReadAll(held), "a file put at the name since") << "moved over by the original";
    if (detail_ != QuarantineDetail::kDeletionQueued) continue;  // nothing retries it: the next case
    EXPECT_EQ(info->State, QuarantineStateQuarantined);
    EXPECT_EQ(info->Detail, QuarantineDetail::kDeletionQueued);
    // The deletion worker's retry, which nobody races, removes the file the copy was made of.
    EXPECT_TRUE(TestSupport::Eventually([&] { return !fs::exists(path); })) << "the original stays usable";
    EXPECT_TRUE(TestSupport::Eventually([] { return QuarantinePendingDeletionCount() == 0; }));
    ExpectRecordedQueued(path);
  }
}

// The owner takes the private folder away, so the removal is queued, and in the same breath writes to
// the file. The worker cannot remove a file changed since its copy; it stays at the path, and that is
// reported once the attempts run out rather than dropped without a word while the record says queued.
TEST_F(QuarantineOwnerRaceConcurrency, AQueuedDeletionOfAFileTheOwnerChangedIsReportedNotDropped) {
  const std::string content = "the detected file's bytes";
  const std::string path = MakeFile("detected", content);
  ASSERT_EQ(chown(path.c_str(), kOwner, kOwnerGroup), 0);
  ASSERT_TRUE(WorkerIdle());
  // The owner's write, on a thread of its own: its open waits until the store, stopped meanwhile, gives
  // up its read lease on the file. The worker's retries wait for the write to be done.
  std::atomic<bool> writing{false};
  std::atomic<bool> written{false};
  std::thread writer;
  StepAction() = [&](QuarantineStep step) {
    if (step == QuarantineStep::OriginalChecked && writing)
      EXPECT_TRUE(TestSupport::Eventually([&] { return written.load(); }));
  };
  SetQuarantineStepHook(&RunStepAction);

  QUARANTINE_INFO* info = nullptr;
  const bool raced = QuarantineRaced(
      OwnerStep(SYS_mkdirat,
                [&] {
                  const std::string name = PrivateFolderName(owners_);
                  EXPECT_EQ(renameat(owners_, name.c_str(), owners_, "taken away"), 0) << strerror(errno);
                  writing = true;
                  writer = std::thread([&] {
                    AsOwner([&] {
                      const int fd = openat(owners_, "detected", O_WRONLY | O_APPEND | O_CLOEXEC);
                      EXPECT_GE(fd, 0) << strerror(errno);
                      EXPECT_EQ(write(fd, "!", 1), 1);
                      close(fd);
                    });
                    written = true;
                  });
                }),
      path, Sha256Of(content), &info);
  List owned{info};
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(raced);
  ASSERT_EQ(status_, STATUS_SUCCESS);
  EXPECT_EQ(detail_, QuarantineDetail::kDeletionQueued);
  // The entry is given up only after it is reported, under the store lock that the count takes.
  ASSERT_TRUE(TestSupport::Eventually([] { return QuarantinePendingDeletionCount() == 0; }));
  EXPECT_EQ(ReadAll(path), content + "!") << "a file changed since its copy was removed";
  EXPECT_EQ(s_Reports.load(), 1) << "the file stays at the path and nothing says so";
  EXPECT_EQ(s_ReportedStatus.load(), 0xC0000043u);  // in use
}

// Once the store has looked at the copied file for the last time before its removal (its folder listed
// for private folders a killed removal left), the owner renames it and puts at its name a link into a
// file system that stopped answering (a network share whose server went away, a FUSE server that holds
// every request). Following that link to see whether it still leads to the copied file must not hold the
// store lock, taken for the removal, nor the deletion worker's retries: listings go on, the link is not
// shown to lead elsewhere, so the file is not gone, and the queued removal is retried and reported.
TEST_F(QuarantineOwnerRaceConcurrency, AUsersLinkIntoAStalledFileSystemHoldsNeitherTheStoreNorItsWorker) {
  const std::string silent = files_ + "/silent";
  ASSERT_EQ(mkdir(silent.c_str(), 0755), 0);
  // Once the record is written, the listing of the owner's folder for private folders a killed removal left
  // is under way: the store's next look at the file is the removal's.
  std::atomic<bool> recorded{false};
  TestSupport::SyscallStep step;
  step.calls = {SYS_getdents64, SYS_openat, SYS_fstat, SYS_newfstatat, SYS_statx};
  step.after = [&](const seccomp_data& call) { return recorded && call.nr == SYS_getdents64; };
  step.uid = static_cast<int>(kOwner);
  step.gid = static_cast<int>(kOwnerGroup);
  step.action = [&] {
    EXPECT_EQ(renameat(owners_, "detected", owners_, "renamed"), 0) << strerror(errno);
    EXPECT_EQ(symlinkat((silent + "/detected").c_str(), owners_, "detected"), 0) << strerror(errno);
  };
  QUARANTINE_INFO* info = nullptr;
  std::future<bool> quarantined;  // made before the mount, which goes first and frees its waiters
  TestSupport::FuseServer mount(silent, TestSupport::FuseServer::kNothing);
  ASSERT_TRUE(mount.Mounted());
  const std::string content = "the detected file's bytes";
  const std::string path = MakeFile("detected", content);
  ASSERT_EQ(chown(path.c_str(), kOwner, kOwnerGroup), 0);
  const auto hash = Sha256Of(content);
  StepAction() = [&](QuarantineStep reached) {
    if (reached == QuarantineStep::RecordStored) recorded = true;
  };
  SetQuarantineStepHook(&RunStepAction);
  quarantined = std::async(std::launch::async, [&, path, hash] {
    return TestSupport::RunStoppedAtCall(step, [&] { info = Quarantine(path, hash); });
  });
  const bool prompt = quarantined.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  ASSERT_TRUE(prompt) << "the removal waits on the stalled file system";
  const bool raced = quarantined.get();
  List owned{info};
  ASSERT_TRUE(raced);
  ASSERT_EQ(status_, STATUS_SUCCESS);
  EXPECT_EQ(detail_, QuarantineDetail::kDeletionQueued);
  // The entry is given up only after it is reported, under the store lock that the count takes.
  ASSERT_TRUE(TestSupport::Eventually([] { return QuarantinePendingDeletionCount() == 0; }))
      << "the deletion worker waits on the stalled file system";
  EXPECT_EQ(s_Reports.load(), 1);
  EXPECT_EQ(ReadAll(files_ + "/renamed"), content);
  ExpectRecordedQueued(path);
}

// The owner puts another file at the name just before the store moves the name aside, and the copied
// file back at the name as soon as the other one is aside. The store puts the other file beside it, as
// the name is taken: the copied file is at its path, and it is not gone.
TEST_F(QuarantineOwnerRaceConcurrency, TheCopiedFileBackAtTheNameOnceAnotherWasMovedAsideIsNotGone) {
  const std::string content = "the detected file's bytes";
  const std::string path = MakeFile("detected", content);
  const std::string other = MakeFile("other", "another file");
  ASSERT_EQ(chown(path.c_str(), kOwner, kOwnerGroup), 0);
  ASSERT_EQ(chown(other.c_str(), kOwner, kOwnerGroup), 0);
  ASSERT_TRUE(WorkerIdle());
  // The store's first move of the name aside, after the owner's swap: the copied file goes back.
  std::atomic<bool> swapped{false};
  std::atomic<bool> back{false};
  StepAction() = [&](QuarantineStep step) {
    if (step != QuarantineStep::OriginalAside || !swapped || back) return;
    AsOwner([&] { EXPECT_EQ(renameat(owners_, "held", owners_, "detected"), 0) << strerror(errno); });
    back = true;
  };
  SetQuarantineStepHook(&RunStepAction);

  QUARANTINE_INFO* info = nullptr;
  const bool raced =
      QuarantineRaced(OwnerStep(SYS_mkdirat,
                                [&] {
                                  EXPECT_EQ(renameat(owners_, "detected", owners_, "held"), 0) << strerror(errno);
                                  EXPECT_EQ(renameat(owners_, "other", owners_, "detected"), 0) << strerror(errno);
                                  swapped = true;
                                }),
                      path, Sha256Of(content), &info);
  List owned{info};
  ASSERT_TRUE(raced);
  ASSERT_TRUE(back.load());
  ASSERT_EQ(status_, STATUS_SUCCESS);
  EXPECT_NE(detail_, QuarantineDetail::kOriginalAlreadyGone) << "gone while the copied file is at its path";
  EXPECT_EQ(detail_, QuarantineDetail::kDeletionQueued);
  // The worker removes it, or (its renames changed it since the copy) keeps it and reports that.
  ASSERT_TRUE(TestSupport::Eventually([] { return QuarantinePendingDeletionCount() == 0; }));
  EXPECT_TRUE(!fs::exists(path) || s_Reports.load() == 1) << "the copied file stays and nothing says so";
}

// The owner takes the private folder away, so the removal is queued, and in the same breath moves the file
// or its folder and puts a link at the old name. Where the path still leads to the copied file through
// the owner's link, the file opens at its path: the worker removes nothing through that link, and does
// not take the file for gone either; it retries and reports it. A link that leads elsewhere leaves the
// copied file gone from its path, as before.
TEST_F(QuarantineOwnerRaceConcurrency, AFileTheOwnersLinkStillLeadsToIsRetriedAndReportedNotGone) {
  struct Case {
    const char* what;
    std::function<void(int base, int folder)> owner;  // in the owner's folders, as the owner
    const char* now;                                  // where the copied file is then, under the round's base
    bool reported;
  };
  const auto moveFolder = [](int base, const char* link) {
    EXPECT_EQ(renameat(base, "d", base, "d2"), 0) << strerror(errno);
    EXPECT_EQ(symlinkat(link, base, "d"), 0) << strerror(errno);
  };
  const Case cases[] = {
      {"its folder renamed, a link to it in its place", [&](int base, int) { moveFolder(base, "d2"); }, "d2/detected",
       true},
      {"the file renamed, a link to it at its name",
       [](int, int folder) {
         EXPECT_EQ(renameat(folder, "detected", folder, "renamed"), 0) << strerror(errno);
         EXPECT_EQ(symlinkat("renamed", folder, "detected"), 0) << strerror(errno);
       },
       "d/renamed", true},
      {"its folder renamed, a link to another folder in its place", [&](int base, int) { moveFolder(base, "other"); },
       "d2/detected", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = files_ + "/round" + std::to_string(round++);
    const std::string content = "the detected file's bytes in " + base;
    for (const char* folder : {"", "/d", "/other"}) {
      ASSERT_EQ(mkdir((base + folder).c_str(), 0755), 0);
      ASSERT_EQ(chown((base + folder).c_str(), kOwner, kOwnerGroup), 0);
    }
    const std::string path = base + "/d/detected";
    WriteAll(path, content);
    WriteAll(base + "/other/detected", "another file");
    ASSERT_EQ(chown(path.c_str(), kOwner, kOwnerGroup), 0);
    const PathWalk::Fd baseFd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const PathWalk::Fd folderFd(open((base + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(baseFd && folderFd);
    ASSERT_TRUE(WorkerIdle());
    s_Reports = 0;
    s_ReportedStatus = 0;

    QUARANTINE_INFO* info = nullptr;
    const bool raced =
        QuarantineRaced(OwnerStep(SYS_mkdirat,
                                  [&] {
                                    const std::string name = PrivateFolderName(folderFd.get());
                                    EXPECT_EQ(renameat(folderFd.get(), name.c_str(), folderFd.get(), "taken away"), 0)
                                        << strerror(errno);
                                    c.owner(baseFd.get(), folderFd.get());
                                  }),
                        path, Sha256Of(content), &info);
    List owned{info};
    ASSERT_TRUE(raced);
    ASSERT_EQ(status_, STATUS_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(detail_, QuarantineDetail::kDeletionQueued) << "taken for gone while it opens at its path";
    // The entry is given up only after it is reported, under the store lock that the count takes.
    ASSERT_TRUE(TestSupport::Eventually([] { return QuarantinePendingDeletionCount() == 0; }));
    EXPECT_EQ(ReadAll(base + "/" + c.now), content) << "removed";
    EXPECT_EQ(ReadAll(base + "/other/detected"), "another file");
    if (c.reported) {
      EXPECT_EQ(ReadAll(path), content) << "it no longer opens at its path";
      EXPECT_EQ(s_Reports.load(), 1) << "the file stays at its path and nothing says so";
      EXPECT_EQ(s_ReportedStatus.load(), 0xC0000001u);
    } else {
      EXPECT_EQ(s_Reports.load(), 0) << "a file gone from its path was reported";
    }
    ExpectRecordedQueued(path);
  }
}

// Where no lease can be had, the owner who has the file open can still write to it while its bytes are
// read again once it is aside. A file grown meanwhile (huge and sparse here, or growing without end) is
// read no further than the size that was copied and one byte more, and stays at its path.
TEST_F(QuarantineOwnerRaceConcurrency, AFileGrownWhileItsBytesAreReadAgainIsReadNoFurtherThanItsCopy) {
  QuarantineFiles::SetLeaseTaker([](int) {
    errno = EINVAL;
    return -1;
  });
  const std::string content = "the detected file's bytes";
  const std::string path = MakeFile("detected", content);
  ASSERT_EQ(chown(path.c_str(), kOwner, kOwnerGroup), 0);
  const PathWalk::Fd writer(open(path.c_str(), O_WRONLY | O_CLOEXEC));  // the owner's, from before
  ASSERT_TRUE(writer);
  constexpr off_t kHuge = off_t{1} << 40;
  // Grown after the first read of the file once it is aside (the copy's own reads come before), before
  // the next one.
  std::atomic<bool> aside{false};
  StepAction() = [&](QuarantineStep step) {
    if (step == QuarantineStep::OriginalAside) aside = true;
  };
  SetQuarantineStepHook(&RunStepAction);
  TestSupport::SyscallStep grow;
  grow.calls = {SYS_pread64};
  grow.after = [&](const seccomp_data&) { return aside.load(); };
  grow.action = [&] { EXPECT_EQ(ftruncate(writer.get(), kHuge), 0) << strerror(errno); };
  ASSERT_TRUE(WorkerIdle());

  NTSTATUS status = STATUS_UNSUCCESSFUL;
  std::future<bool> quarantine = std::async(std::launch::async, [&] {
    return TestSupport::RunStoppedAtCall(grow, [&] { status = QuarantineAt(path, Sha256Of(content)); });
  });
  const bool ended = quarantine.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  if (!ended) EXPECT_EQ(ftruncate(writer.get(), 0), 0);  // the read, wherever it is, ends
  EXPECT_TRUE(ended) << "the bytes of a growing file were read on and on";
  ASSERT_TRUE(quarantine.get());
  EXPECT_EQ(status, STATUS_QV_SHARING_VIOLATION);
  SetQuarantineStepHook(nullptr);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << "a file changed since its copy was removed";
  EXPECT_EQ(st.st_size, kHuge);
}

}  // namespace

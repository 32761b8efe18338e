// The deletion worker: originals that resist deletion are retried 200 times and reported once; a
// deletion queued while the worker finishes a pass is still taken.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace QuarantineTest;

struct Report {
  std::uint32_t facility;
  NTSTATUS status;
  std::uint32_t file, line;
  std::uint64_t p1, p2, p3;
};

struct Reports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Report> seen;
};
Reports& Seen() {
  static Reports reports;
  return reports;
}

void Record(std::uint32_t facility, NTSTATUS status, std::uint32_t file, std::uint32_t line, std::uint64_t p1,
            std::uint64_t p2, std::uint64_t p3) {
  std::lock_guard guard(Seen().lock);
  Seen().seen.push_back({facility, status, file, line, p1, p2, p3});
  Seen().changed.notify_all();
}

class QuarantineDeletionConcurrency : public StoreFixture {
 protected:
  void SetUp() override {
    {
      std::lock_guard guard(Seen().lock);
      Seen().seen.clear();
    }
    SetQuarantineErrorReporter(&Record);
    StoreFixture::SetUp();
  }
  void TearDown() override {
    StoreFixture::TearDown();
    SetQuarantineErrorReporter(nullptr);
  }

  // Queues the deletion of `path` as the store does: under the store lock held exclusively, with the
  // SHA-256 of a file's bytes (of `seed` for anything else, which is never removed).
  std::uint16_t Delete(const std::string& path, std::uint8_t seed, const std::function<void()>& underLock = {}) {
    const std::u16string wide = Wide(path);
    const UNICODE_STRING text = View(wide);
    Hash hash = std::filesystem::is_regular_file(path) ? Sha256Of(ReadAll(path)) : HashOf(seed);
    // The file as the store holds it: open (-1 when missing).
    const int copied = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.load();
    std::uint16_t detail = 0;
    {
      std::unique_lock store(globals->StoreLock);
      EXPECT_EQ(QuarantineDeleteFile(globals, -1, &text, hash.data(), copied, &detail), STATUS_SUCCESS);
      if (underLock) underLock();
    }
    if (copied >= 0) close(copied);
    return detail;
  }

  // Waits, bounded, until `count` reports arrived; the reports so far.
  std::vector<Report> WaitForReports(std::size_t count) {
    std::unique_lock guard(Seen().lock);
    Seen().changed.wait_for(guard, TestSupport::kHangBound, [&] { return Seen().seen.size() >= count; });
    return Seen().seen;
  }

  // Waits, bounded, until no deletion is pending.
  bool WaitUntilNothingPending() {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    while (QuarantinePendingDeletionCount() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(QuarantineDeletionConcurrency, ADeletionThatKeepsFailingIsReportedOnceAfterTwoHundredAttempts) {
  // A folder is never removed by unlink: every attempt fails.
  const std::string folder = files_ + "/stubborn";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(Delete(folder, 0xA0), 0x1017);
  const auto reports = WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].facility, 0x04000427u);
  EXPECT_EQ(reports[0].status, static_cast<NTSTATUS>(0xE0120020));
  EXPECT_EQ(reports[0].file, 0u);
  EXPECT_EQ(reports[0].line, 219u);
  EXPECT_EQ(reports[0].p1, 0xC0000001u);
  EXPECT_EQ(reports[0].p2, 0xA0A1A2A3u);  // the hash's first two words, big-endian
  EXPECT_EQ(reports[0].p3, 0xA4A5A6A7u);
  ASSERT_TRUE(WaitUntilNothingPending());
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_EQ(WaitForReports(1).size(), 1u);
}

TEST_F(QuarantineDeletionConcurrency, GoneFilesAreSuccessAndAPendingOneThatDisappearsIsDroppedSilently) {
  EXPECT_EQ(Delete(files_ + "/never-there", 1), 0x1014);
  EXPECT_EQ(Delete(files_ + "/never-there/below", 1), 0x1014);
  const std::string plain = MakeFile("plain", "x");
  EXPECT_EQ(Delete(plain, 1), 0x1000);
  EXPECT_FALSE(std::filesystem::exists(plain));

  // Queued while the worker cannot run; gone before it does.
  const std::string folder = files_ + "/vanishing";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(Delete(folder, 2, [&] { std::filesystem::remove(folder); }), 0x1017);
  ASSERT_TRUE(WaitUntilNothingPending());
  std::lock_guard guard(Seen().lock);
  EXPECT_TRUE(Seen().seen.empty());
}

TEST_F(QuarantineDeletionConcurrency, ARetryDeletesOnlyTheFileThatWasCopied) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> meanwhile;  // before the worker's first retry
  };
  const Case cases[] = {
      {"another file at the path",
       [](const std::string& path) {
         std::filesystem::remove(path);
         WriteAll(path, "someone else's file");
       }},
      {"a folder of the path swapped for a link",
       [](const std::string& path) {
         const std::string folder = std::filesystem::path(path).parent_path();
         std::filesystem::rename(folder, folder + "-moved");
         std::filesystem::create_directory(folder + "-other");
         WriteAll(folder + "-other/" + std::filesystem::path(path).filename().string(), "someone else's file");
         std::filesystem::create_directory_symlink(folder + "-other", folder);
       }},
  };
  std::uint8_t seed = 0xB0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder resists unlink: its deletion is queued.
    const std::string folder = files_ + "/retry" + std::to_string(seed);
    const std::string path = folder + "/resisting";
    std::filesystem::create_directories(path);
    EXPECT_EQ(Delete(path, seed, [&] { c.meanwhile(path); }), 0x1017);
    ASSERT_TRUE(WaitUntilNothingPending());
    {
      std::lock_guard guard(Seen().lock);
      EXPECT_TRUE(Seen().seen.empty()) << "the copied file is gone from the path: nothing to report";
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(files_)) {
      if (entry.is_regular_file()) EXPECT_EQ(ReadAll(entry.path()), "someone else's file") << entry.path();
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "what the path leads to now is not deleted";
    ++seed;
  }
}

TEST_F(QuarantineDeletionConcurrency, ADeletionQueuedRightAfterAPassIsNotLeftWaiting) {
  for (std::uint8_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string first = files_ + "/first" + std::to_string(round);
    std::filesystem::create_directory(first);
    Delete(first, round);
    ASSERT_EQ(WaitForReports(2u * round + 1).size(), 2u * round + 1);
    // The pass that reported is ending; this one is queued while the worker waits out its stop check.
    const std::string second = files_ + "/second" + std::to_string(round);
    std::filesystem::create_directory(second);
    Delete(second, round);
    ASSERT_EQ(WaitForReports(2u * round + 2).size(), 2u * round + 2);
  }
}

// A retry removes the copied file only while it is unchanged: bytes written to it since its copy are in
// no copy. A changed file is still at the path: like any failure it is retried, and reported once (as in
// use) after the last attempt. The first attempt fails because the name is a mount point (the file bound
// over itself).
TEST_F(QuarantineDeletionConcurrency, ARetryKeepsTheCopiedFileWhenItChangedSinceItsCopy) {
  struct Case {
    const char* what;
    bool written;
  };
  const Case cases[] = {{"written since", true}, {"unchanged", false}};
  std::uint8_t seed = 0xC0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeFile("bound" + std::to_string(seed), "the copied bytes");
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    }
    EXPECT_EQ(Delete(path, seed,
                     [&] {
                       EXPECT_EQ(umount2(path.c_str(), MNT_DETACH), 0);  // the copied file is open on it
                       if (c.written) std::ofstream(path, std::ios::app) << " and bytes written since";
                     }),
              0x1017);
    (void)umount2(path.c_str(), MNT_DETACH);  // no mount outlives a failed check
    ASSERT_TRUE(WaitUntilNothingPending());
    std::lock_guard guard(Seen().lock);
    if (c.written) {
      EXPECT_EQ(ReadAll(path), "the copied bytes and bytes written since") << "a changed file was deleted";
      ASSERT_EQ(Seen().seen.size(), 1u) << "a changed file kept at the path was dropped without a word";
      EXPECT_EQ(Seen().seen[0].p1, 0xC0000043u);  // in use
      Seen().seen.clear();
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << "the unchanged copied file stays";
      EXPECT_TRUE(Seen().seen.empty());
    }
    ++seed;
  }
}

}  // namespace

// A retry that meets the copied file open for writing (no read lease can be had: its bytes may change at
// any moment) is a failure like any other: retried, and reported once it has failed 200 times. The file
// stays, with its bytes. The first attempt fails because the name is a mount point.
TEST_F(QuarantineDeletionConcurrency, ARetryMeetingTheFileOpenForWritingIsRetriedAndReported) {
  const std::string path = MakeFile("held open", "the copied bytes");
  {
    const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool leasable = fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
    if (leasable) (void)fcntl(probe, F_SETLEASE, F_UNLCK);
    close(probe);
    if (!leasable) GTEST_SKIP() << "files cannot be leased here";
  }
  if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  int writer = -1;
  EXPECT_EQ(Delete(path, 0xD0,
                   [&] {
                     EXPECT_EQ(umount2(path.c_str(), MNT_DETACH), 0);
                     writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // the user's, held throughout
                   }),
            0x1017);
  (void)umount2(path.c_str(), MNT_DETACH);  // no mount outlives a failed check
  ASSERT_GE(writer, 0);
  // The entry is given up only after it is reported, under the store lock that the count takes.
  const bool settled = WaitUntilNothingPending();
  close(writer);
  ASSERT_TRUE(settled);
  EXPECT_EQ(ReadAll(path), "the copied bytes");
  std::lock_guard guard(Seen().lock);
  ASSERT_EQ(Seen().seen.size(), 1u) << "a retry that failed for good was dropped without a word";
  EXPECT_EQ(Seen().seen[0].status, static_cast<NTSTATUS>(0xE0120020));
  EXPECT_EQ(Seen().seen[0].p1, 0xC0000043u);  // in use
}

// In a folder whose file system has no free inode the private folder the original is moved into cannot
// be made. The original is not unlinked by its name instead: its owner could rename another file over
// that name between the look and the unlink. Its deletion is queued, retried 200 times and reported
// once; the owner keeps the file in place, and the record says the deletion was queued.
TEST_F(QuarantineDeletionConcurrency, WithoutAFreeInodeForThePrivateFolderTheDeletionIsQueuedAndReportedOnce) {
  MountTestVolume();
  struct SmallFileSystem {
    std::string path;
    ~SmallFileSystem() { (void)umount2(path.c_str(), MNT_DETACH); }
  } small{root_.path() + "/small"};
  std::filesystem::create_directory(small.path);
  if (mount("qvtest", small.path.c_str(), "tmpfs", 0, "nr_inodes=16,size=1m,mode=0755") != 0) {
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  }
  const std::string owners = small.path + "/owner";
  ASSERT_EQ(mkdir(owners.c_str(), 0755), 0);
  ASSERT_EQ(chown(owners.c_str(), 65534, 65534), 0);
  const std::string content = "the detected bytes";
  const std::string path = owners + "/detected";
  WriteAll(path, content);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  for (int n = 0;; ++n) {
    const std::string filler = small.path + "/filler" + std::to_string(n);
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << "the file system was to run out of inodes";
      break;
    }
    close(fd);
  }
  ASSERT_NE(mkdir((owners + "/probe").c_str(), 0700), 0) << "a folder can still be made";

  const Hash hash = Sha256Of(content);
  QUARANTINE_INFO* info = Quarantine(path, hash);
  List owned{info};
  ASSERT_EQ(status_, STATUS_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(detail_, QuarantineDetail::kDeletionQueued);
  EXPECT_EQ(info->Detail, QuarantineDetail::kDeletionQueued);
  ASSERT_TRUE(WaitUntilNothingPending());
  EXPECT_EQ(ReadAll(path), content) << "the file was removed without the private folder";
  std::lock_guard guard(Seen().lock);
  ASSERT_EQ(Seen().seen.size(), 1u);
  EXPECT_EQ(Seen().seen[0].status, static_cast<NTSTATUS>(0xE0120020));
  EXPECT_EQ(Seen().seen[0].p1, 0xC0000001u);
  std::uint64_t firstWord = 0;  // big-endian
  for (int i = 0; i < 4; ++i) firstWord = firstWord << 8 | hash[i];
  EXPECT_EQ(Seen().seen[0].p2, firstWord);
  for (const auto& entry : std::filesystem::directory_iterator(owners)) {
    EXPECT_EQ(entry.path().filename(), "detected") << "left in the owner's folder";
  }
}

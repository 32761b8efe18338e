// The deletion worker: originals that resist deletion are retried 200 times and reported once; a
// deletion queued while the worker finishes a pass is still taken.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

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

  // Queues the deletion of `path` as the store does: under the store lock held exclusively.
  std::uint16_t Delete(const std::string& path, std::uint8_t seed, const std::function<void()>& underLock = {}) {
    const std::u16string wide = Wide(path);
    const UNICODE_STRING text = View(wide);
    Hash hash = HashOf(seed);
    struct stat st {};  // the file as it is now (zero when missing)
    (void)lstat(path.c_str(), &st);
    QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.load();
    std::uint16_t detail = 0;
    std::unique_lock store(globals->StoreLock);
    EXPECT_EQ(QuarantineDeleteFile(globals, -1, &text, hash.data(), st.st_dev, st.st_ino, &detail), STATUS_SUCCESS);
    if (underLock) underLock();
    return detail;
  }

  // Waits, bounded, until `count` reports arrived; the reports so far.
  std::vector<Report> WaitForReports(std::size_t count) {
    std::unique_lock guard(Seen().lock);
    Seen().changed.wait_for(guard, std::chrono::seconds(20), [&] { return Seen().seen.size() >= count; });
    return Seen().seen;
  }

  // Waits, bounded, until no deletion is pending.
  bool WaitUntilNothingPending() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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

}  // namespace

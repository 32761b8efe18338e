// The same file quarantined, listed, released and deleted from several threads at once: the store's
// lock keeps every record whole, no partial copy or restore is left behind, and the file at the path
// is only ever the whole original.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/HoldGate.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;

class QuarantineStoreConcurrency : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    MountTestVolume();
  }
};

TEST_F(QuarantineStoreConcurrency, QuarantineReleaseAndDeleteOfOneHashAtOnceKeepEveryFileWhole) {
  constexpr int kRounds = 60;
  const std::string content(70000, 'q');  // more than one chunk
  const std::string path = files_ + "/shared";
  const Hash hash = Sha256Of(content);
  std::atomic<int> quarantined{0}, released{0}, deleted{0};

  auto quarantiner = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      if (!fs::exists(path)) {
        // The user puts the file back whole (a new file renamed into place).
        const std::string staging = files_ + "/staging-" + std::to_string(id);
        WriteAll(staging, content);
        std::error_code ignored;
        fs::rename(staging, path, ignored);
      }
      if (NT_SUCCESS(QuarantineAt(path, hash))) ++quarantined;
    }
  };
  auto actor = [&](bool release) {
    for (int round = 0; round < kRounds; ++round) {
      Hash mine = hash;
      SIZED_BUFFER filter = Buffer(mine);
      List listed;
      if (!NT_SUCCESS(GetQuarantinedFiles(&filter, nullptr, &listed.head))) continue;
      for (QUARANTINE_INFO* record : listed.records()) {
        EXPECT_LE(record->State, 6u);
        EXPECT_EQ(Narrow(record->OriginalPath), path);
      }
      if (release) {
        (void)ReleaseQuarantinedFiles(listed.head);
        ++released;
      } else {
        (void)DeleteQuarantinedFiles(listed.head);
        ++deleted;
      }
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(quarantiner, 1);
  threads.emplace_back(quarantiner, 2);
  threads.emplace_back(actor, true);
  threads.emplace_back(actor, false);
  for (std::thread& thread : threads) thread.join();

  EXPECT_GT(quarantined.load(), 0);
  if (fs::exists(path)) EXPECT_EQ(ReadAll(path), content) << "the path only ever holds the whole file";
  for (const std::string& name : FolderNames()) EXPECT_NE(name.front(), '.') << "a partial copy stayed: " << name;
  for (const auto& entry : fs::directory_iterator(files_)) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "a partial restore stayed: " << entry.path();
  }
  List listed;
  ASSERT_EQ(GetQuarantinedFiles(nullptr, nullptr, &listed.head), STATUS_SUCCESS);
  ASSERT_EQ(listed.records().size(), 1u) << "one hash and path: one record";
  if (listed.head->State == QuarantineStateQuarantined) {
    EXPECT_TRUE(fs::exists(Narrow(listed.head->DataFilePath))) << "a quarantined record keeps its copy";
    ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(path), content);
  }
}

TEST_F(QuarantineStoreConcurrency, ReleasesFromSeveralListingsAtOnceRestoreOnceAndRecordNoFailure) {
  constexpr int kRounds = 40;
  const std::string content = "released by whichever listing comes first";
  const std::string path = files_ + "/released";
  const Hash hash = Sha256Of(content);
  std::atomic<int> restored{0};
  std::atomic<bool> failureRecorded{false};
  std::atomic<bool> quarantinesDone{false};

  auto quarantiner = [&] {
    for (int round = 0; round < kRounds; ++round) {
      if (!fs::exists(path)) {
        WriteAll(files_ + "/staging", content);
        fs::rename(files_ + "/staging", path);
      }
      (void)QuarantineAt(path, hash);
    }
    quarantinesDone = true;
  };
  // Each releaser acts on its own listing, which another may have acted on already. They go on until the
  // quarantines are done and one of them restored the file, however the threads happen to be scheduled
  // (a release that never restores fails the test at the hang bound instead of looping on).
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  const auto goOn = [&] {
    return (!quarantinesDone.load() || restored.load() == 0) && std::chrono::steady_clock::now() < deadline;
  };
  auto releaser = [&] {
    for (int round = 0; round < kRounds || goOn(); ++round) {
      Hash mine = hash;
      SIZED_BUFFER filter = Buffer(mine);
      List listed;
      if (!NT_SUCCESS(GetQuarantinedFiles(&filter, nullptr, &listed.head)) || listed.head == nullptr) continue;
      const bool wasQuarantined = listed.head->State == QuarantineStateQuarantined;
      (void)ReleaseQuarantinedFiles(listed.head);
      if (listed.head->State == QuarantineStateReleased && listed.head->Detail != 0x7000) failureRecorded = true;
      restored += wasQuarantined && listed.head->State == QuarantineStateReleased;
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(quarantiner);
  threads.emplace_back(releaser);
  threads.emplace_back(releaser);
  threads.emplace_back(releaser);
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(failureRecorded.load()) << "a stale listing overwrote a released record with a failure";
  EXPECT_GT(restored.load(), 0);
  List listed;
  ASSERT_EQ(GetQuarantinedFiles(nullptr, nullptr, &listed.head), STATUS_SUCCESS);
  ASSERT_EQ(listed.records().size(), 1u);
  EXPECT_NE(listed.head->Detail, 0x2001) << "the record says its copy could not be opened";
  if (listed.head->State == QuarantineStateQuarantined) ASSERT_EQ(ReleaseQuarantinedFiles(listed.head), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), content);
}

// A file on a file system that stalls (a network or FUSE volume whose server stopped answering) holds up
// its own quarantine only: the walk to it, its open and the look at its file system come before the
// store lock, so listings, releases and deletions go on meanwhile. The look at the file system stalls
// here; the quarantine goes on once it answers.
TEST_F(QuarantineStoreConcurrency, AFileSystemThatStallsHoldsUpOnlyTheQuarantineOfItsFile) {
  const std::string released = "released meanwhile";
  Hash releasedHash = Sha256Of(released);
  ASSERT_EQ(QuarantineAt(MakeFile("released", released), releasedHash), STATUS_SUCCESS);
  static HoldGate* stall = nullptr;
  HoldGate gate;
  stall = &gate;
  Platform::SetFileSystemDescriber([](int descriptor, Platform::FileSystemDescription* description) {
    stall->Pass();
    return DescribeFake(descriptor, description);
  });
  gate.Hold();
  const std::string stalled = "on a stalled file system";
  const std::string path = MakeFile("stalled", stalled);
  std::future<NTSTATUS> quarantine =
      std::async(std::launch::async, [&] { return QuarantineAt(path, Sha256Of(stalled)); });
  const bool entered = gate.WaitUntilEntered(1);
  if (!entered) gate.Release();
  ASSERT_TRUE(entered);
  std::future<NTSTATUS> others = std::async(std::launch::async, [&] {
    SIZED_BUFFER filter = Buffer(releasedHash);
    List listed;
    const NTSTATUS status = GetQuarantinedFiles(&filter, nullptr, &listed.head);
    return NT_SUCCESS(status) ? ReleaseQuarantinedFiles(listed.head) : status;
  });
  const bool served = others.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  gate.Release();
  EXPECT_TRUE(served) << "a listing and a release waited for the stalled file system";
  EXPECT_EQ(others.get(), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(files_ + "/released"), released);
  EXPECT_EQ(quarantine.get(), STATUS_SUCCESS);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace

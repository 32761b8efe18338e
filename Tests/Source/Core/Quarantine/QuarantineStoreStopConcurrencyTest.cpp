// The store stopped while a quarantine or a release is copying: the stop waits for the operation in
// flight, which ends whole (its record written, the original gone, every file restored) without
// touching freed state, and every descriptor it handed to the worker for its last close is closed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/ProcEntries.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;

constexpr std::size_t kBig = 24u << 20;  // long enough to be caught copying

// True once a temporary file (".qv-pid-n.tmp") with some bytes in it lies in `folder`.
bool CopyingInto(const std::string& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename();
    std::error_code sizeError;
    if (name.size() > 4 && name[0] == '.' && name.ends_with(".tmp") && fs::file_size(entry.path(), sizeError) > 0) {
      return true;
    }
  }
  return false;
}

// Waits (bounded) until `ready` holds or `done` (when given) is ready; true when `ready` held.
bool WaitUntil(const std::function<bool()>& ready, const std::future<void>* done = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (done != nullptr && done->wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    std::this_thread::yield();
  }
  return false;
}

void Finish(std::future<void>& done) {
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end";
    std::abort();
  }
  done.get();
}

class QuarantineStoreStopConcurrency : public StoreFixture {
 protected:
  void SetUp() override {
    // The process's first extra thread (ThreadSanitizer's own comes with it) before any count.
    std::thread([] {}).join();
    StoreFixture::SetUp();
    MountTestVolume();
  }
};

TEST_F(QuarantineStoreStopConcurrency, AQuarantineCopyingWhenTheStoreStopsEndsWholeAndLeaksNoDescriptor) {
  const std::string content(kBig, 'z');
  const std::string path = MakeFile("big", content);
  const std::size_t before = Testing::CountProcEntries("/proc/self/fd");
  QUARANTINE_INFO* info = nullptr;
  std::future<void> done = std::async(std::launch::async, [&] { info = Quarantine(path, Sha256Of(content)); });
  const bool caught = WaitUntil([&] { return CopyingInto(folder_); }, &done);
  QuarantineFinalize();
  Finish(done);
  ASSERT_NE(info, nullptr) << std::hex << status_;
  EXPECT_EQ(info->State, static_cast<std::uint32_t>(QuarantineStateQuarantined));
  const std::string data = Narrow(info->DataFilePath);
  FreeQuarantineInfoList(info);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(data), kQuarantineDataHeaderSize + kBig);
  EXPECT_EQ(Testing::CountProcEntries("/proc/self/fd"), before) << "a descriptor of the quarantine was left open";
  if (!caught) GTEST_SKIP() << "the quarantine ended before the stop";
}

TEST_F(QuarantineStoreStopConcurrency, AReleaseOfSeveralRecordsInFlightWhenTheStoreStopsEndsEveryRecordFirst) {
  constexpr int kRecords = 4;
  const std::string content(kBig / 4, 'r');
  Hash hash = Sha256Of(content);
  for (int i = 0; i < kRecords; ++i) {
    const std::string path = MakeFile("file" + std::to_string(i), content);
    FreeQuarantineInfoList(Quarantine(path, hash));
    ASSERT_EQ(status_, STATUS_SUCCESS);
  }
  SIZED_BUFFER filter = Buffer(hash);
  List listed;
  ASSERT_EQ(GetQuarantinedFiles(&filter, nullptr, &listed.head), STATUS_SUCCESS);
  ASSERT_EQ(listed.records().size(), static_cast<std::size_t>(kRecords));
  // The originals' last closes, handed to the worker by the quarantines, are made before the count.
  ASSERT_TRUE(WaitUntil([] { return QuarantineClosesWaiting() == 0; }));
  const std::size_t before = Testing::CountProcEntries("/proc/self/fd");
  NTSTATUS released = STATUS_SUCCESS;
  std::future<void> done = std::async(std::launch::async, [&] { released = ReleaseQuarantinedFiles(listed.head); });
  const bool caught = WaitUntil([&] { return CopyingInto(files_); }, &done);
  QuarantineFinalize();
  Finish(done);
  // The stop waits for the release: every record is restored whole.
  EXPECT_EQ(released, STATUS_SUCCESS);
  for (int i = 0; i < kRecords; ++i) {
    const std::string path = files_ + "/file" + std::to_string(i);
    EXPECT_TRUE(fs::exists(path) && fs::file_size(path) == content.size()) << path;
  }
  EXPECT_EQ(Testing::CountProcEntries("/proc/self/fd"), before) << "a descriptor of the release was left open";
  if (!caught) GTEST_SKIP() << "the release ended before the stop";
}

}  // namespace

// The store stopped while a quarantine or a release is in flight: the stop waits for the operation,
// which ends whole (its record written, the original gone, every file restored) without touching freed
// state, and every descriptor it handed to the worker for its last close is closed. The operation is
// held at a step until the stop sleeps waiting for it, so the stop comes in the middle of it every run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/HoldGate.h"
#include "Tests/Support/ProcEntries.h"
#include "Tests/Support/ThreadState.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;

// Large enough for every thread of the copy (reader, writer, flusher) to take part.
constexpr std::size_t kSize = 8u << 20;

// Waits (within the hang bound) until `ready` holds or `done` is ready; true when `ready` held.
bool WaitUntil(const std::function<bool()>& ready, const std::future<void>& done) {
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    std::this_thread::yield();
  }
  return false;
}

void Finish(std::future<void>& done) {
  if (done.wait_for(TestSupport::kHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end";
    std::abort();
  }
  done.get();
}

// Where the step hook holds the operation under test, and what it saw at its steps.
struct Held {
  QuarantineStep at = QuarantineStep::UnderWayWritten;
  HoldGate gate;                       // passed at every arrival at `at`, held for the first
  std::atomic<bool> storeGone{false};  // a step was reached after the stop had taken the store's state
};
std::atomic<Held*> gHeld{nullptr};

void HoldAtStep(QuarantineStep step) {
  Held* held = gHeld.load();
  if (held == nullptr) return;
  if (g_QuarantineGlobals.load() == nullptr) held->storeGone = true;
  if (step == held->at) held->gate.Pass();
}

class QuarantineStoreStopConcurrency : public StoreFixture {
 protected:
  void SetUp() override {
    // The process's first extra thread (ThreadSanitizer's own comes with it) before any count.
    std::thread([] {}).join();
    StoreFixture::SetUp();
    MountTestVolume();
  }
  void TearDown() override {
    held_.gate.Release();
    SetQuarantineStepHook(nullptr);
    gHeld = nullptr;
    StoreFixture::TearDown();
  }

  // Runs `operation` on a thread of its own, held at its first arrival at `step`, and stops the store on
  // another thread meanwhile. The operation goes on only once the stop sleeps waiting for it with the
  // store's state still there; `whileWaiting` runs just before (on this thread), `atStop` on the stop's
  // thread as soon as the stop returns: what it sees is what the stop left behind.
  void StopWhileHeld(QuarantineStep step, const std::function<void()>& operation,
                     const std::function<void()>& whileWaiting, const std::function<void()>& atStop) {
    held_.at = step;
    held_.gate.Hold();
    gHeld = &held_;
    SetQuarantineStepHook(&HoldAtStep);
    std::future<void> done = std::async(std::launch::async, operation);
    if (!held_.gate.WaitUntilEntered(1)) {
      held_.gate.Release();
      Finish(done);
      FAIL() << "the operation never reached the step it is held at";
    }
    std::atomic<pid_t> stopping{0};
    std::future<void> stopped = std::async(std::launch::async, [&] {
      stopping = Testing::CurrentThreadTid();
      QuarantineFinalize();
      atStop();
    });
    // Asleep before it took the state away, the stop can only be waiting for the operation in flight.
    const bool waits = WaitUntil(
        [&] {
          const pid_t tid = stopping.load();
          return tid != 0 && Testing::ThreadState(tid) == 'S';
        },
        stopped);
    EXPECT_TRUE(waits && g_QuarantineGlobals.load() != nullptr) << "the store stopped under an operation in flight";
    whileWaiting();
    held_.gate.Release();
    Finish(done);
    Finish(stopped);
    EXPECT_FALSE(held_.storeGone) << "the operation went on after the store's state was taken away";
  }

  Held held_;
};

TEST_F(QuarantineStoreStopConcurrency, AQuarantineCopyingWhenTheStoreStopsEndsWholeAndLeaksNoDescriptor) {
  const std::string content(kSize, 'z');
  const Hash hash = Sha256Of(content);
  const std::string path = MakeFile("big", content);
  const std::size_t before = Testing::CountProcEntries("/proc/self/fd");
  QUARANTINE_INFO* info = nullptr;
  bool goneAtStop = false;
  // Held once its record says "under way": the whole copy, the record and the deletion come while the
  // stop waits.
  StopWhileHeld(
      QuarantineStep::UnderWayWritten, [&] { info = Quarantine(path, hash); },
      [&] { EXPECT_TRUE(fs::exists(path)) << "the quarantine ended before the stop"; },
      [&] { goneAtStop = !fs::exists(path); });
  EXPECT_TRUE(goneAtStop) << "the store stopped before the quarantine ended";
  ASSERT_NE(info, nullptr) << std::hex << status_;
  EXPECT_EQ(info->State, static_cast<std::uint32_t>(QuarantineStateQuarantined));
  const std::string data = Narrow(info->DataFilePath);
  FreeQuarantineInfoList(info);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(fs::file_size(data), kQuarantineDataHeaderSize + kSize);
  EXPECT_EQ(Testing::CountProcEntries("/proc/self/fd"), before) << "a descriptor of the quarantine was left open";
}

TEST_F(QuarantineStoreStopConcurrency, AReleaseOfSeveralRecordsInFlightWhenTheStoreStopsEndsEveryRecordFirst) {
  constexpr int kRecords = 4;
  const std::string content(kSize / kRecords, 'r');
  Hash hash = Sha256Of(content);
  std::vector<std::string> paths;
  for (int i = 0; i < kRecords; ++i) {
    paths.push_back(MakeFile("file" + std::to_string(i), content));
    FreeQuarantineInfoList(Quarantine(paths.back(), hash));
    ASSERT_EQ(status_, STATUS_SUCCESS);
  }
  SIZED_BUFFER filter = Buffer(hash);
  List listed;
  ASSERT_EQ(GetQuarantinedFiles(&filter, nullptr, &listed.head), STATUS_SUCCESS);
  ASSERT_EQ(listed.records().size(), static_cast<std::size_t>(kRecords));
  // The originals' last closes, handed to the worker by the quarantines, are made before the count.
  ASSERT_TRUE(TestSupport::Eventually([] { return QuarantineClosesWaiting() == 0; }));
  const std::size_t before = Testing::CountProcEntries("/proc/self/fd");
  NTSTATUS released = STATUS_UNSUCCESSFUL;
  int restoredAtStop = 0;
  // Held with the first record's bytes restored and not yet at its path: the stop comes with every
  // record still to end.
  StopWhileHeld(
      QuarantineStep::RestoreWritten, [&] { released = ReleaseQuarantinedFiles(listed.head); },
      [&] {
        for (const std::string& path : paths) EXPECT_FALSE(fs::exists(path)) << path << " was released before the stop";
      },
      [&] {
        for (const std::string& path : paths) restoredAtStop += ReadAll(path) == content;
      });
  EXPECT_EQ(restoredAtStop, kRecords) << "the store stopped before every record of the release had ended";
  EXPECT_EQ(held_.gate.Entered(), kRecords) << "records restored while the stop waited";
  EXPECT_EQ(released, STATUS_SUCCESS);
  for (QUARANTINE_INFO* record : listed.records()) {
    EXPECT_EQ(record->State, static_cast<std::uint32_t>(QuarantineStateReleased));
    EXPECT_FALSE(fs::exists(Narrow(record->DataFilePath)));
  }
  EXPECT_EQ(Testing::CountProcEntries("/proc/self/fd"), before) << "a descriptor of the release was left open";
}

}  // namespace

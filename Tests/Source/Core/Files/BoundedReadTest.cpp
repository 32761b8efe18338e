// Reads run on reader threads and waited for within a bound: a read that ends is waited for, one that
// stalls is abandoned when the bound passes (and may end long after its Reader is gone), stalled reads
// in flight are bounded, and a stop ends every wait at once. The bound is counted on a manual clock.

#include "Source/Core/Files/BoundedRead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/HoldGate.h"

namespace {

constexpr std::uint64_t kBound = Platform::TicksFromSeconds(5);
constexpr std::uint64_t kRealWaitMs = std::chrono::milliseconds(TestSupport::kHangBound).count();

class BoundedReadConcurrency : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every read let go ends, and ends its count: no test leaves the next one a stalled read.
    for (auto& gate : gates_) gate->Release();
    EXPECT_TRUE(TestSupport::Eventually([] { return BoundedRead::ReadsInFlight() == 0; }));
  }

  // Work that waits inside the gate until the test releases it, then notes that it ended.
  std::function<void()> Stalling(const std::shared_ptr<std::atomic<bool>>& ended) {
    auto gate = std::make_shared<HoldGate>();
    gate->Hold();
    gates_.push_back(gate);
    return [gate, ended] {
      gate->Pass();
      ended->store(true);
    };
  }

  // A reader that outlives every Run the test started on it, whatever the test's outcome.
  BoundedRead::Reader& NewReader() { return *readers_.emplace_back(std::make_unique<BoundedRead::Reader>(kBound)); }

  // Runs `work` from a thread of its own, then waits until that Run waits for the bound on the clock.
  // The fixture keeps the Run until the gates are released, so a failing test still ends.
  std::shared_future<NTSTATUS> RunWaiting(BoundedRead::Reader& reader, std::function<void()> work) {
    const std::uint64_t deadline = clock_.ContinuousTicks() + kBound;
    runs_.push_back(std::async(std::launch::async, [&reader, work] { return reader.Run(work); }).share());
    EXPECT_TRUE(clock_.WaitForDeadlineFor(deadline, kRealWaitMs));
    return runs_.back();
  }

  static bool Ends(const std::shared_future<NTSTATUS>& run, std::chrono::minutes within) {
    return run.wait_for(within) == std::future_status::ready;
  }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock useClock_{clock_};
  std::vector<std::unique_ptr<BoundedRead::Reader>> readers_;
  std::vector<std::shared_ptr<HoldGate>> gates_;
  std::vector<std::shared_future<NTSTATUS>> runs_;
};

TEST_F(BoundedReadConcurrency, ReadsThatEndAreWaitedForFromManyThreadsAtOnce) {
  BoundedRead::Reader& reader = NewReader();
  auto count = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto seen = std::make_shared<int>(0);
        if (reader.Run([count, seen] { *seen = ++*count; }) == STATUS_SUCCESS && *seen > 0) ++succeeded;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(succeeded.load(), 200) << "each read ran, and its result was there when Run returned";
  EXPECT_EQ(count->load(), 200);
  EXPECT_EQ(BoundedRead::ReadsInFlight(), 0u);
}

TEST_F(BoundedReadConcurrency, AStalledReadIsAbandonedAtTheBoundAndEndsSafelyAfterItsReader) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto run = RunWaiting(NewReader(), Stalling(ended));
  clock_.Advance(kBound - 1);
  ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + 1, kRealWaitMs)) << "still waiting";
  clock_.Advance(1);
  ASSERT_TRUE(Ends(run, TestSupport::kHangBound));
  EXPECT_EQ(run.get(), STATUS_IO_TIMEOUT);
  EXPECT_FALSE(ended->load());
  EXPECT_EQ(BoundedRead::ReadsInFlight(), 1u) << "the abandoned read is still in flight";

  // The reader goes while its read stalls; the read ends afterwards, on state of its own.
  readers_.back().reset();
  gates_.back()->Release();
  EXPECT_TRUE(TestSupport::Eventually([&] { return ended->load() && BoundedRead::ReadsInFlight() == 0; }));
}

TEST_F(BoundedReadConcurrency, BeyondTheReadsInFlightAReadIsRefusedAtOnceWithoutRunning) {
  BoundedRead::Reader& reader = NewReader();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  for (std::size_t i = 0; i < BoundedRead::kMaxReadsInFlight; ++i) {
    auto run = RunWaiting(reader, Stalling(ended));
    clock_.Advance(kBound);
    ASSERT_TRUE(Ends(run, TestSupport::kHangBound));
    ASSERT_EQ(run.get(), STATUS_IO_TIMEOUT);
  }
  EXPECT_EQ(BoundedRead::ReadsInFlight(), BoundedRead::kMaxReadsInFlight);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(reader.Run([ran] { ran->store(true); }), STATUS_INSUFFICIENT_RESOURCES);

  // One stalled read ends: its place is free again.
  gates_.front()->Release();
  ASSERT_TRUE(TestSupport::Eventually([] { return BoundedRead::ReadsInFlight() < BoundedRead::kMaxReadsInFlight; }));
  EXPECT_EQ(reader.Run([ran] { ran->store(true); }), STATUS_SUCCESS);
  EXPECT_TRUE(ran->load());
}

TEST_F(BoundedReadConcurrency, AStopEndsTheWaitAtOnceAndRefusesLaterReads) {
  BoundedRead::Reader& reader = NewReader();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto run = RunWaiting(reader, Stalling(ended));
  reader.Stop();
  ASSERT_TRUE(Ends(run, TestSupport::kPromptBound)) << "the clock never moved";
  EXPECT_EQ(run.get(), STATUS_CANCELLED);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(reader.Run([ran] { ran->store(true); }), STATUS_CANCELLED);
  gates_.back()->Release();
  EXPECT_TRUE(TestSupport::Eventually([&] { return ended->load(); }));
  EXPECT_FALSE(ran->load());
}

}  // namespace

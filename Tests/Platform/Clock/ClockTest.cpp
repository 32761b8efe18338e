#include "Platform/Clock/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include "Tests/Support/HangBound.h"

namespace {

using Platform::kForever;
using Platform::kTicksPerSecond;
using Platform::ManualClock;

TEST(ClockTicks, ConversionsAndSaturation) {
  struct Case {
    std::uint64_t value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {Platform::TicksFromMilliseconds(1), 10'000},     {Platform::TicksFromMilliseconds(1500), 15'000'000},
      {Platform::TicksFromSeconds(300), 3'000'000'000}, {Platform::AddTicks(5, 7), 12},
      {Platform::AddTicks(kForever - 3, 3), kForever},  {Platform::AddTicks(kForever - 3, 4), kForever},
      {Platform::AddTicks(kForever, 0), kForever},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected);
}

TEST(SystemClock, FollowsTheBootAndRealtimeClocks) {
  Platform::Clock& clock = Platform::SystemClock();
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  std::uint64_t expected = static_cast<std::uint64_t>(boot.tv_sec) * kTicksPerSecond + boot.tv_nsec / 100;
  std::uint64_t ticks = clock.ContinuousTicks();
  EXPECT_GE(ticks, expected);
  EXPECT_LT(ticks - expected, kTicksPerSecond);
  EXPECT_GE(clock.ContinuousTicks(), ticks);

  timespec wall = clock.WallTime();
  EXPECT_LE(std::abs(wall.tv_sec - time(nullptr)), 1);
}

TEST(SystemClock, TimedWaitEndsAtItsDeadline) {
  Platform::Clock& clock = Platform::SystemClock();
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  std::uint64_t start = clock.ContinuousTicks();
  std::uint64_t deadline = start + Platform::TicksFromMilliseconds(20);
  EXPECT_FALSE(clock.WaitUntil(cv, lock, deadline, [] { return false; }));
  EXPECT_GE(clock.ContinuousTicks(), deadline);
  EXPECT_TRUE(clock.WaitUntil(cv, lock, kForever, [] { return true; }));

  std::uint64_t before = clock.ContinuousTicks();
  clock.SleepFor(Platform::TicksFromMilliseconds(5));
  EXPECT_GE(clock.ContinuousTicks() - before, Platform::TicksFromMilliseconds(5));
}

TEST(CurrentClock, DefaultsToTheSystemClockAndCanBeScoped) {
  EXPECT_EQ(&Platform::CurrentClock(), &Platform::SystemClock());
  ManualClock manual;
  {
    Platform::ScopedCurrentClock scoped(manual);
    EXPECT_EQ(&Platform::CurrentClock(), &manual);
  }
  EXPECT_EQ(&Platform::CurrentClock(), &Platform::SystemClock());
}

TEST(ManualClock, AdvanceMovesContinuousAndWallTime) {
  ManualClock clock(100, timespec{50, 999'999'900});
  clock.Advance(3);
  EXPECT_EQ(clock.ContinuousTicks(), 103u);
  timespec wall = clock.WallTime();
  EXPECT_EQ(wall.tv_sec, 51);
  EXPECT_EQ(wall.tv_nsec, 200);
  clock.SetWallTime(timespec{7, 0});
  EXPECT_EQ(clock.WallTime().tv_sec, 7);
  EXPECT_EQ(clock.ContinuousTicks(), 103u);
  EXPECT_EQ(clock.DeadlineAfter(kForever), kForever);
}

// Runs `fn` on a thread; the returned future reports when it finished.
std::future<void> Start(std::function<void()> fn) { return std::async(std::launch::async, std::move(fn)); }

bool FinishesSoon(std::future<void>& f) { return f.wait_for(TestSupport::kHangBound) == std::future_status::ready; }

TEST(ManualClockConcurrency, TimedWaitExpiresOnlyWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> result{-1};
  const std::uint64_t deadline = clock.DeadlineAfter(Platform::TicksFromSeconds(30));

  auto waiter = Start([&] {
    std::unique_lock lock(mutex);
    result = clock.WaitUntil(cv, lock, deadline, [] { return false; }) ? 1 : 0;
  });
  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromSeconds(30) - 1);
  // Woken, it re-checks the deadline and parks again: only then is it counted.
  clock.WaitForWaiters(1);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1);
  ASSERT_TRUE(FinishesSoon(waiter));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.ParkedWaiters(), 0u);
}

TEST(ManualClockConcurrency, PredicateEndsTheWaitBeforeTheDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result{-1};
  auto waiter = Start([&] {
    std::unique_lock lock(mutex);
    result = clock.WaitUntil(cv, lock, clock.DeadlineAfter(kTicksPerSecond), [&] { return ready; }) ? 1 : 0;
  });
  clock.WaitForWaiters(1);
  {
    std::lock_guard guard(mutex);
    ready = true;
  }
  cv.notify_all();
  ASSERT_TRUE(FinishesSoon(waiter));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.ParkedWaiters(), 0u);
}

TEST(ManualClockConcurrency, SleepUntilReturnsAfterAdvance) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  const std::uint64_t deadline = clock.DeadlineAfter(Platform::TicksFromSeconds(64));
  auto sleeper = Start([&] {
    clock.SleepUntil(deadline);
    woke = true;
  });
  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromSeconds(63));
  clock.WaitForWaiters(1);
  EXPECT_FALSE(woke.load());
  clock.Advance(Platform::TicksFromSeconds(1));
  ASSERT_TRUE(FinishesSoon(sleeper));
  EXPECT_TRUE(woke.load());
}

// An Advance that lands between a waiter's deadline check and its wait must still wake it: rounds
// without any hand-shake, each of which would hang on a lost wake-up.
TEST(ManualClockConcurrency, AdvanceRacingARegisteringWaiterIsNeverLost) {
  ManualClock clock;
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t deadline = clock.DeadlineAfter(1);
    auto sleeper = Start([&] { clock.SleepUntil(deadline); });
    clock.Advance(1);
    if (!FinishesSoon(sleeper)) {
      ADD_FAILURE() << "wake-up lost in round " << round;
      clock.Advance(1);
      sleeper.wait();
      return;
    }
  }
}

// Many short waits on stack-allocated mutexes while another thread advances without pause: a record
// touched after its waiter returned shows up under the address sanitizer.
TEST(ManualClockConcurrency, WaitersLeaveSafelyWhileAdvancing) {
  ManualClock clock;
  std::atomic<int> running{4};
  std::vector<std::future<void>> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.push_back(Start([&] {
      for (int i = 0; i < 500; ++i) {
        std::mutex mutex;
        std::condition_variable cv;
        std::unique_lock lock(mutex);
        clock.WaitUntil(cv, lock, clock.DeadlineAfter(2), [] { return false; });
      }
      --running;
    }));
  }
  while (running.load() > 0) clock.Advance(1);
  for (auto& w : waiters) w.get();
  EXPECT_EQ(clock.ParkedWaiters(), 0u);
}

TEST(ManualClockConcurrency, WaitForWaitersGivesUpAfterItsLimit) {
  ManualClock clock;
  EXPECT_FALSE(clock.WaitForWaitersFor(1, 10));
}

TEST(ManualClockDeathTest, DestroyedWhileAThreadWaitsOnIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* clock = new ManualClock;
        std::thread([clock] { clock->SleepFor(kTicksPerSecond); }).detach();
        clock->WaitForWaiters(1);
        delete clock;
      },
      "ManualClock destroyed while 1 thread");
}

}  // namespace

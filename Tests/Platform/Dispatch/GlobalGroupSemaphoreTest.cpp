#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Tests/Platform/Dispatch/TestSupport.h"

namespace {

using DispatchTest::Counter;
using Platform::ManualClock;
using Platform::TicksFromSeconds;
using Platform::Dispatch::GlobalQueue;
using Platform::Dispatch::Group;
using Platform::Dispatch::Queue;
using Platform::Dispatch::Semaphore;

TEST(GlobalQueueConcurrency, RunsBlocksInParallel) {
  // Every block waits until all of them have started: only a pool that grows can finish.
  constexpr int kBlocks = 6;
  Counter started, finished;
  std::vector<std::string> labels(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    GlobalQueue()->Async([&, i] {
      labels[i] = Queue::CurrentLabel();
      started.Add();
      if (started.WaitFor(kBlocks)) finished.Add();
    });
  }
  ASSERT_TRUE(finished.WaitFor(kBlocks));
  for (const std::string& label : labels) EXPECT_EQ(label, Platform::Dispatch::kGlobalQueueLabel);
  EXPECT_FALSE(GlobalQueue()->IsSerial());
}

TEST(GlobalQueueConcurrency, SyncRunsOnTheCallerAsABlockOfTheQueue) {
  std::thread::id ranOn;
  std::string label;
  GlobalQueue()->Sync([&] {
    ranOn = std::this_thread::get_id();
    label = Queue::CurrentLabel();
    GlobalQueue()->Sync([] {});  // allowed: the queue is concurrent
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(label, Platform::Dispatch::kGlobalQueueLabel);
}

class ClockConcurrency : public ::testing::Test {
 protected:
  std::uint64_t Now() { return clock.ContinuousTicks(); }
  ManualClock clock;
  Platform::ScopedCurrentClock scoped{clock};
};

TEST_F(ClockConcurrency, GlobalAsyncAfterWaitsForTheClock) {
  Counter ran;
  GlobalQueue()->AsyncAfter(TicksFromSeconds(10), [&] { ran.Add(); });
  clock.WaitForWaiters(1);
  clock.Advance(TicksFromSeconds(9));
  clock.WaitForWaiters(1);
  EXPECT_EQ(ran.Value(), 0);
  clock.Advance(TicksFromSeconds(1));
  ASSERT_TRUE(ran.WaitFor(1));
}

TEST_F(ClockConcurrency, GroupWaitTimesOutOnTheClockAndSucceedsWhenEmpty) {
  Group group;
  group.Enter();
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = group.Wait(Now() + TicksFromSeconds(30)) ? 1 : 0; });
  clock.WaitForWaiters(1);
  clock.Advance(TicksFromSeconds(29));
  clock.WaitForWaiters(1);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(TicksFromSeconds(1));
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  std::thread released([&] { result = group.Wait() ? 1 : 0; });
  group.Leave();
  released.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(group.Wait(Now()));
}

TEST_F(ClockConcurrency, GroupNotifyRunsAfterTheLastLeave) {
  auto queue = Queue::CreateSerial("com.test.group");
  Group group;
  Semaphore gate;
  std::atomic<int> finished{0};
  std::atomic<int> seenAtNotify{-1};
  Counter notified;
  for (int i = 0; i < 3; ++i) {
    group.Async(GlobalQueue(), [&] {
      gate.Wait();
      ++finished;
    });
  }
  group.Notify(queue, [&] {
    seenAtNotify = finished.load();
    notified.Add();
  });
  EXPECT_FALSE(group.Wait(Now()));
  for (int i = 0; i < 3; ++i) gate.Signal();
  ASSERT_TRUE(notified.WaitFor(1));
  EXPECT_EQ(seenAtNotify.load(), 3);

  // Notify on an empty group runs without waiting for anything.
  group.Notify(queue, [&] { notified.Add(); });
  ASSERT_TRUE(notified.WaitFor(2));
}

TEST_F(ClockConcurrency, SemaphoreCountsAndTimesOutOnTheClock) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.Wait(Now()));
  EXPECT_TRUE(semaphore.Wait(Now()));
  EXPECT_FALSE(semaphore.Wait(Now()));  // a deadline already reached does not block

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = semaphore.Wait(Now() + TicksFromSeconds(10)) ? 1 : 0; });
  clock.WaitForWaiters(1);
  clock.Advance(TicksFromSeconds(10));
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  std::thread signalled([&] { result = semaphore.Wait(Now() + TicksFromSeconds(10)) ? 1 : 0; });
  clock.WaitForWaiters(1);
  semaphore.Signal();
  signalled.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(semaphore.Wait(Now()));  // the one signal was consumed

  // TryWait takes what is there, one unit a call, and never waits.
  semaphore.Signal();
  semaphore.Signal();
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.Wait(Now()));
}

TEST_F(ClockConcurrency, LateSignalAfterATimedOutWaitIsSafe) {
  auto queue = Queue::CreateSerial("com.test.late");
  Semaphore gate;
  {
    Semaphore reply;  // a copy travels with the block and outlives this scope
    queue->Async([&gate, reply]() mutable {
      gate.Wait();
      reply.Signal();
    });
    std::thread advancer([&] {
      clock.WaitForWaiters(1);
      clock.Advance(TicksFromSeconds(10));
    });
    EXPECT_FALSE(reply.Wait(Now() + TicksFromSeconds(10)));
    advancer.join();
  }
  gate.Signal();
  queue->Sync([] {});
}

TEST(DispatchDeathTest, MisuseAbortsWithAMessage) {
  EXPECT_DEATH(Group().Leave(), "Group::Leave without a matching Enter");
  EXPECT_DEATH(Semaphore(-1), "negative count");
}

}  // namespace

#include "Source/Core/Sync/Rundown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A wait is in progress once the word is closed and still points at a wait block.
void WaitUntilWaiting(const QV_RUNDOWN_REF& rundown) {
  for (;;) {
    const std::uint64_t value = rundown.load();
    if ((value & 1) != 0 && value != 1) return;
    std::this_thread::yield();
  }
}

TEST(RundownTest, WaitWithoutHoldersClosesAtOnce) {
  QV_RUNDOWN_REF rundown;
  QvInitializeRundown(&rundown);
  EXPECT_TRUE(QvAcquireRundown(&rundown));
  EXPECT_TRUE(QvAcquireSimpleRundown(&rundown));
  EXPECT_EQ(rundown.load(), 4u);  // twice the holders
  QvReleaseRundown(&rundown);
  QvReleaseSimpleRundown(&rundown);
  QvWaitForRundownRelease(&rundown);
  EXPECT_EQ(rundown.load(), 1u);
  EXPECT_FALSE(QvAcquireRundown(&rundown));
  QvWaitForSimpleRundownRelease(&rundown);  // a second wait on a closed word returns too
  EXPECT_FALSE(QvAcquireSimpleRundown(&rundown));
}

TEST(RundownConcurrency, WaitReturnsOnlyAfterBothHoldersRelease) {
  QV_RUNDOWN_REF rundown;
  QvInitializeRundown(&rundown);
  ASSERT_TRUE(QvAcquireRundown(&rundown));
  ASSERT_TRUE(QvAcquireRundown(&rundown));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    QvWaitForRundownRelease(&rundown);
    returned = true;
  });
  WaitUntilWaiting(rundown);
  EXPECT_FALSE(QvAcquireRundown(&rundown));
  QvReleaseRundown(&rundown);
  EXPECT_FALSE(returned.load());
  QvReleaseRundown(&rundown);
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(rundown.load(), 1u);  // closed, no longer pointing at the waiter's stack
}

// Many threads acquire and release while one waits: when the wait returns nobody holds the rundown,
// and no acquisition succeeds after it.
TEST(RundownConcurrency, NoAcquisitionSucceedsAfterTheWait) {
  QV_RUNDOWN_REF rundown;
  QvInitializeRundown(&rundown);
  std::atomic<int> holders{0};
  std::atomic<bool> waitReturned{false};
  std::atomic<int> violations{0};
  std::atomic<int> acquired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        if (!QvAcquireRundown(&rundown)) break;
        holders++;
        acquired++;
        if (waitReturned.load()) violations++;
        std::this_thread::yield();
        holders--;
        QvReleaseRundown(&rundown);
      }
      // Closed for good: every later attempt fails too.
      for (int i = 0; i < 100; ++i) {
        if (QvAcquireRundown(&rundown)) violations++;
      }
    });
  }
  while (acquired.load() < 2000) std::this_thread::yield();
  QvWaitForRundownRelease(&rundown);
  waitReturned = true;
  EXPECT_EQ(holders.load(), 0);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
}

// The wait block lives on the waiter's stack; the last holder's release must be done with it before
// the waiter returns. Repeated so that ThreadSanitizer sees every interleaving it can.
TEST(RundownConcurrency, LastReleaseHandsOffSafelyToTheWaiter) {
  for (int round = 0; round < 1000; ++round) {
    auto* rundown = new QV_RUNDOWN_REF;
    QvInitializeRundown(rundown);
    ASSERT_TRUE(QvAcquireRundown(rundown));
    std::thread holder([rundown] {
      WaitUntilWaiting(*rundown);
      QvReleaseRundown(rundown);
    });
    QvWaitForRundownRelease(rundown);
    delete rundown;
    holder.join();
  }
}

}  // namespace

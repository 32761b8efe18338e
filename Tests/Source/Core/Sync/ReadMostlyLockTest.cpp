#include "Source/Core/Sync/ReadMostlyLock.h"

#include "Tests/Support/ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Writers keep two plain counters equal under the exclusive lock; readers must never see them differ
// (and ThreadSanitizer reports any access the lock fails to order).
TEST(ReadMostlyLockConcurrency, ReadersNeverSeeAHalfDoneWrite) {
  Utils::ReadMostlyLock lock;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        lock.LockShared();
        if (first != second) torn++;
        lock.UnlockShared();
        reads++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.Lock();
        ++first;
        std::this_thread::yield();
        ++second;
        lock.Unlock();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  while (reads.load() < 1000) std::this_thread::yield();  // readers got in as well
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, 4000u);
  EXPECT_EQ(second, 4000u);
}

// More readers than there are owned slots, some counting in the shared slots, and reader threads that
// end and are replaced while writers run, so owned slots pass from thread to thread: no reader ever
// sees a write half done, and no writer overlaps a reader.
TEST(ReadMostlyLockConcurrency, OwnedAndSharedSlotsExcludeWritersAcrossThreadTurnover) {
  constexpr int kReaders = 20;  // more than the sixteen owned slots
  Utils::ReadMostlyLock lock;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::atomic<int> readersInside{0};
  std::atomic<int> torn{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::atomic<std::uint64_t> writes{0};
  auto read = [&](int passes) {
    for (int i = 0; i < passes && !stop.load(); ++i) {
      lock.LockShared();
      readersInside.fetch_add(1);
      if (first != second) torn++;
      readersInside.fetch_sub(1);
      lock.UnlockShared();
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      // Two fresh threads in turn, each claiming a slot anew, before this one reads itself.
      for (int generation = 0; generation < 2; ++generation) {
        std::thread next(read, 100);
        next.join();
        replaced++;
      }
      while (!stop.load()) read(50);
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      // Writes go on until every replacement has run, so slots change hands while writers wait.
      for (int i = 0; i < 500 || replaced.load() < kReaders * 2; ++i) {
        lock.Lock();
        if (readersInside.load() != 0) overlaps++;
        ++first;
        ++second;
        lock.Unlock();
        writes++;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(replaced.load(), kReaders * 2);
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(second, writes.load());
}

// Runs `enter` (which takes the lock and gives it back) on a thread of its own, waits until that
// thread sleeps, checks it has not got in, lets the test's hold go with `release`, and checks that
// the sleeper was woken and got in.
void ExpectSleepsUntilReleased(const std::function<void()>& enter, const std::function<void()>& release) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    tid = Testing::CurrentThreadTid();
    enter();
    entered = true;
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(Testing::WaitUntilAsleep(tid.load()));
  EXPECT_FALSE(entered.load());
  release();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

// A writer that finds a reader inside, and a reader that finds a writer inside, go to sleep once their
// short spin is over (the holds here last until the test lets go), and the release wakes each of them.
// A lost wake-up hangs the test, which the runner's time limit turns into a failure.
TEST(ReadMostlyLockConcurrency, WaitersSleepUntilTheHolderLetsGo) {
  Utils::ReadMostlyLock lock;
  lock.LockShared();
  ExpectSleepsUntilReleased([&] { lock.Lock(); lock.Unlock(); }, [&] { lock.UnlockShared(); });
  lock.Lock();
  ExpectSleepsUntilReleased([&] { lock.LockShared(); lock.UnlockShared(); }, [&] { lock.Unlock(); });
}

}  // namespace

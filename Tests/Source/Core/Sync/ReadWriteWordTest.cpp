#include "Source/Core/Sync/ReadWriteWord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Tests/Support/HangBound.h"

namespace {

using Utils::ReadWriteWord;

// Writers keep two plain counters equal under the exclusive hold and count how many of them are
// inside at once; readers, several at a time, must never see the counters differ. Enough writers
// and yields that waiters go to sleep and must be woken (ThreadSanitizer reports any access the lock
// fails to order; a lost wake-up hangs the test, which the runner's time limit turns into a failure).
// Readers are preferred, so they make a bounded number of passes and the writers finish after them.
TEST(ReadWriteWordConcurrency, WritersExcludeEveryoneAndReadersShare) {
  ReadWriteWord lock{0, 0};
  std::uint64_t first = 0, second = 0;
  std::atomic<int> writersInside{0}, readersInside{0};
  std::atomic<int> torn{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        Utils::ReadWriteWordLockShared(&lock);
        readersInside.fetch_add(1);
        if (first != second || writersInside.load() != 0) torn++;
        readersInside.fetch_sub(1);
        Utils::ReadWriteWordUnlock(&lock);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Utils::ReadWriteWordLockExclusive(&lock);
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) overlaps++;
        ++first;
        std::this_thread::yield();
        ++second;
        writersInside.fetch_sub(1);
        Utils::ReadWriteWordUnlock(&lock);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(first, 6000u);
  EXPECT_EQ(second, 6000u);
  EXPECT_EQ(lock.State, 0u);  // every hold given back
  EXPECT_EQ(lock.Waiters, 0u);
}

// Writers only, handing the lock on thousands of times while others sleep on it: some holds last long
// enough (tens of microseconds) that waiters give up spinning and sleep, and every other release
// comes at once, racing a waiter that is just counting itself. A release that misses a waiter going
// to sleep leaves it asleep for good: the test then hangs, and the runner's time limit fails it.
TEST(ReadWriteWordConcurrency, WritersHandingOnNeverLoseASleeper) {
  ReadWriteWord lock{0, 0};
  std::uint64_t counter = 0;
  std::atomic<std::uint64_t> sleeps{0};
  std::atomic<std::uint64_t> rounds{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // A machine too busy for the threads to meet in their rounds runs on until some waiter has slept.
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      for (; i < kRounds || (sleeps.load() == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        Utils::ReadWriteWordLockExclusive(&lock);
        ++counter;
        if ((i + t) % 97 == 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
          while (std::chrono::steady_clock::now() < until) {
          }
          if (std::atomic_ref<std::uint32_t>(lock.Waiters).load() != 0) sleeps++;
        }
        Utils::ReadWriteWordUnlock(&lock);
      }
      rounds += static_cast<std::uint64_t>(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, rounds.load());
  EXPECT_GT(sleeps.load(), 0u);  // waiters did go to sleep behind long holds
  EXPECT_EQ(lock.State, 0u);
  EXPECT_EQ(lock.Waiters, 0u);
}

// A writer that finds the lock read-held sleeps until the last reader leaves, and a reader that finds
// it write-held until the writer leaves: each release wakes the sleeper.
TEST(ReadWriteWordConcurrency, ReleasesWakeSleepers) {
  ReadWriteWord lock{0, 0};
  Utils::ReadWriteWordLockShared(&lock);
  Utils::ReadWriteWordLockShared(&lock);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    Utils::ReadWriteWordLockExclusive(&lock);
    written = true;
    Utils::ReadWriteWordUnlock(&lock);
  });
  while (std::atomic_ref<std::uint32_t>(lock.Waiters).load() == 0) std::this_thread::yield();  // asleep
  Utils::ReadWriteWordUnlock(&lock);
  EXPECT_FALSE(written.load());  // one reader still holds it
  Utils::ReadWriteWordUnlock(&lock);
  writer.join();
  EXPECT_TRUE(written.load());

  Utils::ReadWriteWordLockExclusive(&lock);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    Utils::ReadWriteWordLockShared(&lock);
    read = true;
    Utils::ReadWriteWordUnlock(&lock);
  });
  while (std::atomic_ref<std::uint32_t>(lock.Waiters).load() == 0) std::this_thread::yield();
  EXPECT_FALSE(read.load());
  Utils::ReadWriteWordUnlock(&lock);
  reader.join();
  EXPECT_TRUE(read.load());
  EXPECT_EQ(lock.State, 0u);
}

}  // namespace

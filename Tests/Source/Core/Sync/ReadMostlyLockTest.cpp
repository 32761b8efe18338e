#include "Source/Core/Sync/ReadMostlyLock.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace

#include "Source/Engine/Correlators/LockArray.h"
#include "Source/Engine/Correlators/TableProcessing.h"
#include "Tests/Source/Engine/Correlators/TablesFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace Correlators;
using CorrelatorsTest::TablesFixture;

// Runs `work` on `threads` threads; a deadlock fails the test after the deadline instead of hanging.
void RunBounded(int threads, const std::function<void(int)>& work) {
  std::vector<std::thread> pool;
  std::atomic<int> finished{0};
  std::promise<void> allDone;
  auto done = allDone.get_future();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      work(t);
      if (finished.fetch_add(1) + 1 == threads) allDone.set_value();
    });
  }
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "threads did not finish: lock order deadlock";
    std::abort();
  }
  for (std::thread& th : pool) th.join();
}

class CorrelatorTablesConcurrency : public ::testing::Test, public TablesFixture {};

// Overlapping chains (lookup 0 locks tables 0 and 1, lookup 3 one bucket of table 0 twice, lookups 4
// and 1 single tables) from many threads: each call finds or creates the instance of its own tuple
// under the exclusive primary bucket and counts in it. No update may be lost and no lock order may
// deadlock.
TEST_F(CorrelatorTablesConcurrency, OverlappingLockChainsNeitherDeadlockNorLoseUpdates) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 3000;
  const std::uint16_t lookups[] = {0, 3, 4, 1};
  RunBounded(kThreads, [&](int t) {
    std::uint32_t seed = 77u + static_cast<std::uint32_t>(t);
    for (int i = 0; i < kCalls; ++i) {
      seed = seed * 1103515245u + 12345u;
      const std::uint16_t lookup = lookups[(seed >> 8) % 4];
      const std::uint32_t a = (seed >> 12) % 5, b = (seed >> 20) % 3;
      _QV_CORRELATOR_TUPLE* key = lookup == 1 ? Key({a}, 1) : Key({a, b}, 0);
      LockArray locks(LockArray::Kind::Instance);
      ASSERT_EQ(locks.BuildInstanceChain(image_, context_.Lookups, lookup, key, tables_), STATUS_SUCCESS);
      locks.Lock();
      TupleTable& table = *tables_.Instances(key->TableIndex);
      Utils::HashBucket* bucket = table.Bucket(key);
      LIST_ENTRY* found = table.Find(bucket, key);
      _QV_CORRELATOR_INSTANCE* instance = nullptr;
      if (found == nullptr) {
        ASSERT_EQ(CreateCorrelatorInstance(key, 1, 0, &instance), STATUS_SUCCESS);
        instance->State = 1;
        table.Insert(bucket, &instance->Link);
      } else {
        instance = CONTAINING_RECORD(found, _QV_CORRELATOR_INSTANCE, Link);
      }
      ++instance->Accumulators[0];
      locks.Unlock();
      QvTupleFree(nullptr, key);
    }
  });
  std::uint64_t total = 0;
  for (std::uint16_t t = 0; t < 2; ++t) {
    Utils::HashTable& table = tables_.Instances(t)->Table();
    for (std::uint32_t b = 0; b < table.GetBucketCount(); ++b) {
      Utils::HashBucket* bucket = nullptr;
      table.GetBucketByHashValue(b, &bucket);
      for (LIST_ENTRY* l = bucket->Head.Flink; l != &bucket->Head; l = l->Flink) {
        total += CONTAINING_RECORD(l, _QV_CORRELATOR_INSTANCE, Link)->Accumulators[0];
      }
    }
  }
  EXPECT_EQ(total, std::uint64_t{kThreads} * kCalls);
}

NTSTATUS Count(void* context, _QV_CORRELATOR_INSTANCE* instance) {
  static_cast<std::atomic<std::uint64_t>*>(context)->fetch_add(1);
  ++instance->Accumulators[0];
  return STATUS_SUCCESS;
}

// Threads enlisting and destroying instances while others run steps through the wildcard entries.
TEST_F(CorrelatorTablesConcurrency, EnlistingRemovingAndWildcardStepsRaceSafely) {
  constexpr int kThreads = 4;
  std::atomic<std::uint64_t> steps{0};
  RunBounded(kThreads, [&](int t) {
    for (int i = 0; i < 400; ++i) {
      const auto a = static_cast<std::uint32_t>(i % 7);
      if (t % 2 == 0) {
        _QV_CORRELATOR_INSTANCE* instance = AddInstance(a, static_cast<std::uint32_t>(t * 1000 + i));
        // Take it out again: out of its table, then its wildcard state, then free it.
        TupleTable& table = *tables_.Instances(0);
        LIST_ENTRY removals;
        InitializeListHead(&removals);
        table.Table().AcquireTableLockShared();
        Utils::HashBucket* bucket = table.Bucket(instance->Key);
        table.Table().AcquireBucketLockExclusive(bucket);
        instance->State = 0;
        RemoveInstance(table, bucket, instance, &removals);
        table.Table().ReleaseBucketLock(bucket);
        table.Table().ReleaseTableLockShared();
        FinalizeRemovals(tables_, &removals, nullptr, nullptr);
      } else {
        LIST_ENTRY removals;
        InitializeListHead(&removals);
        _QV_CORRELATOR_TUPLE* key = Key({a}, kNoTableIndex);
        EXPECT_EQ(ProcessIndex(context_, 1, key, &Count, &steps, &removals), STATUS_SUCCESS);
        QvTupleFree(nullptr, key);
        EXPECT_TRUE(IsListEmpty(&removals));
      }
    }
  });
  for (std::uint32_t a = 0; a < 7; ++a) EXPECT_FALSE(HasWildcardEntry(0, a));
}


// Two threads insert and remove keys, doubling the table again and again, while two others search:
// every key a writer has published is found with its own record, every key never inserted is not,
// whatever bucket count the search runs under.
TEST_F(CorrelatorTablesConcurrency, SearchesDuringGrowthFindEveryPublishedKey) {
  constexpr std::uint32_t kEach = 3000;
  TupleTable& table = *tables_.Instances(0);
  const std::uint32_t bucketsBefore = table.Table().GetBucketCount();
  std::atomic<std::uint32_t> published[2] = {0, 0};
  std::vector<_QV_CORRELATOR_INSTANCE*> made[2];
  made[0].resize(kEach);
  made[1].resize(kEach);
  RunBounded(4, [&](int t) {
    if (t < 2) {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        _QV_CORRELATOR_TUPLE* key = Key({static_cast<std::uint32_t>(t), i}, 0);
        ASSERT_EQ(CreateCorrelatorInstance(key, 1, 0, &made[t][i]), STATUS_SUCCESS);
        QvTupleFree(nullptr, key);
        Insert(table, made[t][i]);
        published[t].store(i + 1, std::memory_order_release);
        if (i % 5 == 4) {  // a short-lived neighbour: in and out again
          key = Key({static_cast<std::uint32_t>(t) + 2, i}, 0);
          _QV_CORRELATOR_INSTANCE* brief = nullptr;
          ASSERT_EQ(CreateCorrelatorInstance(key, 1, 0, &brief), STATUS_SUCCESS);
          QvTupleFree(nullptr, key);
          Insert(table, brief);
          Remove(table, brief);
          FreeCorrelatorInstance(brief);
        }
      }
      return;
    }
    std::uint32_t seed = 91u + static_cast<std::uint32_t>(t);
    for (int round = 0; round < 6000; ++round) {
      seed = seed * 1103515245u + 12345u;
      const std::uint32_t writer = (seed >> 8) & 1;
      const std::uint32_t count = published[writer].load(std::memory_order_acquire);
      if (count == 0) continue;
      const std::uint32_t i = (seed >> 10) % count;
      _QV_CORRELATOR_TUPLE* key = Key({writer, i}, 0);
      ASSERT_EQ(Find(table, key), &made[writer][i]->Link) << "key " << writer << "/" << i;
      QvTupleFree(nullptr, key);
      key = Key({writer + 4, i}, 0);  // never inserted
      ASSERT_EQ(Find(table, key), nullptr);
      QvTupleFree(nullptr, key);
    }
  });
  EXPECT_GE(table.Table().GetBucketCount(), bucketsBefore * 8);  // it grew while the searches ran
}

}  // namespace

// The bus's worker queue: lock-free pushes from many threads against workers that take batches and
// sleep between bursts, and destruction while pushes go on. An item is run or handed back exactly
// once; a refused item stays the caller's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Source/Core/EventBus/BusQueue.h"
#include "Tests/Source/Core/TestDeadline.h"
#include "Tests/Support/HangBound.h"

namespace {

using EventBus::BusQueue;
using EventBus::QueueItem;

struct Item {
  QueueItem header;  // first: the queue links items by it
  bool pushesDuringDestroy = false;
  std::atomic<int> processed{0}, released{0};
};

struct Shared {
  BusQueue* queue = nullptr;
  Item late;
  std::atomic<bool> running{false}, destroying{false};
  std::atomic<int> pushes{0}, refusals{0};
};

void Routine(void* context, QueueItem* chain, int flag) {
  auto* shared = static_cast<Shared*>(context);
  auto* item = reinterpret_cast<Item*>(chain);
  (flag == EventBus::kQueueProcess ? item->processed : item->released)++;
  if (flag != EventBus::kQueueProcess || !item->pushesDuringDestroy) return;
  shared->running = true;
  while (!shared->destroying) std::this_thread::yield();
  if (shared->queue->Push(&shared->late.header)) {
    ++shared->pushes;
  } else {
    ++shared->refusals;
  }
}

TEST(BusQueueConcurrency, APushFromARunningRoutineDuringDestroyIsRefusedOrHandedBackOnce) {
  for (int round = 0; round < 20; ++round) {
    Shared shared;
    BusQueue queue;
    shared.queue = &queue;
    ASSERT_EQ(queue.Start(1, &Routine, &shared), STATUS_SUCCESS);
    Item first;
    first.pushesDuringDestroy = true;
    ASSERT_TRUE(queue.Push(&first.header));
    while (!shared.running) std::this_thread::yield();
    shared.destroying = true;
    queue.Destroy();
    EXPECT_EQ(first.processed.load(), 1);
    EXPECT_EQ(shared.pushes.load() + shared.refusals.load(), 1);
    // Accepted: the queue runs it or hands it back on destruction; refused: the caller keeps it.
    EXPECT_EQ(shared.late.processed.load() + shared.late.released.load(), shared.pushes.load());
    EXPECT_FALSE(queue.Push(&shared.late.header));  // a destroyed queue takes nothing
  }
}

// One pushed item of the stress tests: who pushed it, its sequence number, how it ended.
struct Tagged {
  QueueItem header;  // first: the queue links items by it
  int producer = 0;
  int sequence = 0;
  std::atomic<int> processed{0}, released{0};
};

struct Tally {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> lastSequence;  // per producer: the last sequence run
  bool outOfOrder = false;
  std::uint64_t ended = 0;
};

void TallyRoutine(void* context, QueueItem* chain, int flag) {
  auto* tally = static_cast<Tally*>(context);
  auto* item = reinterpret_cast<Tagged*>(chain);
  (flag == EventBus::kQueueProcess ? item->processed : item->released)++;
  {
    std::lock_guard guard(tally->lock);
    if (flag == EventBus::kQueueProcess) {
      if (item->sequence <= tally->lastSequence[item->producer]) tally->outOfOrder = true;
      tally->lastSequence[item->producer] = item->sequence;
    }
    ++tally->ended;
  }
  tally->changed.notify_all();
}

bool WaitEnded(Tally& tally, std::uint64_t count) {
  std::unique_lock lock(tally.lock);
  return tally.changed.wait_for(lock, TestSupport::kHangBound, [&] { return tally.ended >= count; });
}

// Per producer, its items numbered in the order it pushes them.
std::vector<std::unique_ptr<Tagged[]>> MakeItems(int producers, int perProducer) {
  std::vector<std::unique_ptr<Tagged[]>> items;
  for (int p = 0; p < producers; ++p) {
    items.emplace_back(new Tagged[perProducer]);
    for (int i = 0; i < perProducer; ++i) {
      items[p][i].producer = p;
      items[p][i].sequence = i;
    }
  }
  return items;
}

TEST(BusQueueConcurrency, ItemsFromManyProducersRunOnceAndOneWorkerKeepsTheirOrder) {
  TestDeadline deadline("bus queue with many producers");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  for (std::uint32_t workers : {1u, 4u}) {
    Tally tally;
    tally.lastSequence.assign(kProducers, -1);
    const auto items = MakeItems(kProducers, kPerProducer);
    BusQueue queue;
    ASSERT_EQ(queue.Start(workers, &TallyRoutine, &tally), STATUS_SUCCESS);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          EXPECT_TRUE(queue.Push(&items[p][i].header));
          if (i % 97 == 0) std::this_thread::yield();  // let workers drain and fall asleep now and then
        }
      });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(WaitEnded(tally, std::uint64_t{kProducers} * kPerProducer)) << workers << " workers";
    queue.Destroy();
    for (int p = 0; p < kProducers; ++p) {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_EQ(items[p][i].processed.load(), 1) << "producer " << p << " item " << i;
        ASSERT_EQ(items[p][i].released.load(), 0);
      }
    }
    // Items of one producer are pushed in order; a single worker runs them in that order.
    if (workers == 1) EXPECT_FALSE(tally.outOfOrder);
  }
}

// A worker that sleeps between items must be woken by the next push: a lost wake-up hangs here and
// the deadline fails the test.
TEST(BusQueueConcurrency, EveryPushAfterTheWorkersSleepIsRun) {
  TestDeadline deadline("bus queue wake-ups");
  Tally tally;
  tally.lastSequence.assign(1, -1);
  constexpr int kItems = 1500;
  auto items = std::make_unique<Tagged[]>(kItems);
  BusQueue queue;
  ASSERT_EQ(queue.Start(3, &TallyRoutine, &tally), STATUS_SUCCESS);
  for (int i = 0; i < kItems; ++i) {
    items[i].sequence = i;
    ASSERT_TRUE(queue.Push(&items[i].header));
    ASSERT_TRUE(WaitEnded(tally, static_cast<std::uint64_t>(i) + 1)) << "item " << i;
  }
  queue.Destroy();
  EXPECT_FALSE(tally.outOfOrder);
}

TEST(BusQueueConcurrency, DestroyWhilePushingRunsOrHandsBackEveryAcceptedItemOnce) {
  TestDeadline deadline("bus queue destroyed while pushing");
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 4000;
  for (int round = 0; round < 5; ++round) {
    Tally tally;
    tally.lastSequence.assign(kProducers, -1);
    const auto items = MakeItems(kProducers, kPerProducer);
    std::vector<std::vector<bool>> accepted(kProducers, std::vector<bool>(kPerProducer, false));
    BusQueue queue;
    ASSERT_EQ(queue.Start(2, &TallyRoutine, &tally), STATUS_SUCCESS);
    std::atomic<int> started{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        ++started;
        for (int i = 0; i < kPerProducer; ++i) accepted[p][i] = queue.Push(&items[p][i].header);
      });
    }
    while (started.load() < kProducers) std::this_thread::yield();
    queue.Destroy();
    for (auto& t : producers) t.join();
    for (int p = 0; p < kProducers; ++p) {
      bool refusedBefore = false;
      for (int i = 0; i < kPerProducer; ++i) {
        const int ends = items[p][i].processed.load() + items[p][i].released.load();
        ASSERT_EQ(ends, accepted[p][i] ? 1 : 0) << "producer " << p << " item " << i;
        // Once refused, a producer's later pushes are refused too: the queue stays closed.
        if (refusedBefore) ASSERT_FALSE(accepted[p][i]);
        refusedBefore = refusedBefore || !accepted[p][i];
      }
    }
  }
}

// What a routine puts off for its worker's next items is settled by the idle routine, which each worker
// runs whenever it runs out of items (before it polls and sleeps) and before it ends: nothing stays
// put off on a sleeping worker, and nothing once the queue is destroyed.
struct PutOff {
  std::atomic<int> settled{0};
  std::atomic<int> run{0};
};
thread_local int tPutOff = 0;

void PutOffRoutine(void* context, QueueItem*, int flag) {
  if (flag == EventBus::kQueueProcess) {
    ++tPutOff;
  } else {
    ++static_cast<PutOff*>(context)->settled;  // handed back by Destroy: nothing to put off
  }
  ++static_cast<PutOff*>(context)->run;
}

void SettleRoutine(void* context) {
  static_cast<PutOff*>(context)->settled += tPutOff;
  tPutOff = 0;
}

TEST(BusQueueConcurrency, AWorkerSettlesWhatItPutOffBeforeItSleepsAndBeforeItEnds) {
  TestDeadline deadline("bus queue idle routine", TestSupport::kHangBound);
  constexpr int kBursts = 20, kPerBurst = 37;
  PutOff putOff;
  auto items = std::make_unique<Tagged[]>(kBursts * kPerBurst);
  BusQueue queue;
  ASSERT_EQ(queue.Start(3, &PutOffRoutine, &putOff, &SettleRoutine), STATUS_SUCCESS);
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPerBurst; ++i) ASSERT_TRUE(queue.Push(&items[burst * kPerBurst + i].header));
    // The workers then run out of items and sleep: all they put off must be settled first.
    const int expected = (burst + 1) * kPerBurst;
    while (putOff.settled.load() != expected) {
      ASSERT_LE(putOff.settled.load(), expected);
      std::this_thread::yield();
    }
  }
  // A burst the workers are still running when the queue is destroyed: whatever they put off is settled
  // as they end, and what they did not take is handed back.
  auto last = std::make_unique<Tagged[]>(kPerBurst);
  for (int i = 0; i < kPerBurst; ++i) ASSERT_TRUE(queue.Push(&last[i].header));
  queue.Destroy();
  EXPECT_EQ(putOff.run.load(), (kBursts + 1) * kPerBurst);
  EXPECT_EQ(putOff.settled.load(), (kBursts + 1) * kPerBurst);
}

}  // namespace

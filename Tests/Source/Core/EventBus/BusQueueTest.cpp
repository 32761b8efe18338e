// The bus's worker queue while it is being destroyed: an item pushed by a routine that is still
// running (a receiver throwing from a worker) is either refused or handed back exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Source/Core/EventBus/BusQueue.h"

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

}  // namespace

// Utils::Queue: FIFO hand-off to a fixed set of threads, and what destruction hands back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Source/Core/WorkQueue/Queue.h"
#include "Tests/Source/Core/TestDeadline.h"
#include "Tests/Source/Core/WorkQueue/WorkQueueFixture.h"

namespace {

struct Entry {
  LIST_ENTRY link;
  int id;
};

struct Recorder {
  Utils::IQueue* queue = nullptr;
  WorkQueueTesting::Signal signal;
  std::vector<std::pair<int, std::uint8_t>> seen;  // id, cancelled
  bool allOnQueueThreads = true;

  static void Routine(LIST_ENTRY* entry, std::uint8_t cancelled, void* context) {
    auto* self = static_cast<Recorder*>(context);
    auto* e = CONTAINING_RECORD(entry, Entry, link);
    const bool onQueueThread = self->queue != nullptr && self->queue->InWorkerThread();
    self->signal.Update([&] {
      self->seen.emplace_back(e->id, cancelled);
      // Handed back entries come on the destroying thread; every other call on a queue thread.
      if (onQueueThread == (cancelled != 0)) self->allOnQueueThreads = false;
    });
    delete e;
  }
};

void EnqueueIds(Utils::IQueue* queue, int first, int count) {
  for (int i = first; i < first + count; ++i) queue->Enqueue(&(new Entry{{}, i})->link);
}

TEST(UtilsQueueConcurrency, OneThreadRunsEntriesInOrder) {
  Recorder recorder;
  Utils::IQueue* queue = nullptr;
  ASSERT_EQ(Utils::CreateQueueInstance(&Recorder::Routine, 1, nullptr, nullptr, &recorder, &queue), STATUS_SUCCESS);
  recorder.queue = queue;
  EXPECT_FALSE(queue->InWorkerThread());
  EnqueueIds(queue, 0, 100);
  ASSERT_TRUE(recorder.signal.WaitFor([&] { return recorder.seen.size() == 100; }));
  delete queue;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(recorder.seen[i], (std::pair<int, std::uint8_t>{i, 0}));
  EXPECT_TRUE(recorder.allOnQueueThreads);
}

TEST(UtilsQueueConcurrency, DestroyingHandsLeftoversBackCancelledInOrder) {
  // Without threads nothing is taken: every entry is a leftover.
  Recorder recorder;
  Utils::IQueue* queue = nullptr;
  ASSERT_EQ(Utils::CreateQueueInstance(&Recorder::Routine, 0, nullptr, nullptr, &recorder, &queue), STATUS_SUCCESS);
  recorder.queue = queue;
  EnqueueIds(queue, 0, 5);
  EXPECT_TRUE(recorder.seen.empty());
  delete queue;
  ASSERT_EQ(recorder.seen.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recorder.seen[i], (std::pair<int, std::uint8_t>{i, 1}));
  EXPECT_TRUE(recorder.allOnQueueThreads);
}

TEST(UtilsQueueConcurrency, DestroyingWhileBusyHandsEveryEntryOverExactlyOnce) {
  // Threads take entries from the head, so what they ran is a prefix and what is handed back is the
  // rest, in order.
  for (std::uint32_t threads : {1u, 4u}) {
    Recorder recorder;
    Utils::IQueue* queue = nullptr;
    ASSERT_EQ(Utils::CreateQueueInstance(&Recorder::Routine, threads, nullptr, nullptr, &recorder, &queue),
              STATUS_SUCCESS);
    recorder.queue = queue;
    constexpr int kEntries = 2000;
    EnqueueIds(queue, 0, kEntries);
    delete queue;
    ASSERT_EQ(recorder.seen.size(), static_cast<std::size_t>(kEntries));
    std::vector<int> ran, handedBack;
    for (auto [id, cancelled] : recorder.seen) (cancelled ? handedBack : ran).push_back(id);
    std::sort(ran.begin(), ran.end());
    for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<int>(i)) << threads << " threads";
    for (std::size_t i = 0; i < handedBack.size(); ++i) {
      ASSERT_EQ(handedBack[i], static_cast<int>(ran.size() + i)) << threads << " threads";
    }
    EXPECT_TRUE(recorder.allOnQueueThreads);
  }
}

// The queue's owner goes away in one of the queue's own routines (here: the routine deletes the queue).
// That thread cannot be joined by the destruction it runs, and must still find the queue's state when
// its routine returns; the other threads finish their entries and what nobody took is handed back.
struct SelfDestroying {
  Utils::IQueue* queue = nullptr;
  WorkQueueTesting::Gate gate;
  // Atomics, not a signal: the test may end the moment the last count moves, and a notification sent
  // after that would touch a condition variable already gone.
  std::atomic<int> ran{0}, handedBack{0};

  static void Routine(LIST_ENTRY* entry, std::uint8_t cancelled, void* context) {
    auto* self = static_cast<SelfDestroying*>(context);
    auto* e = CONTAINING_RECORD(entry, Entry, link);
    const bool destroys = e->id == 0 && cancelled == 0;
    delete e;
    if (destroys) {
      self->gate.Pass();  // every entry is queued before the queue goes
      delete self->queue;
    }
    ++(cancelled != 0 ? self->handedBack : self->ran);
  }
};

TEST(UtilsQueueConcurrency, DestroyedFromOneOfItsOwnThreads) {
  TestDeadline deadline("Utils::Queue destroyed from its own thread");
  constexpr int kEntries = 10;
  for (std::uint32_t threads : {1u, 3u}) {
    for (int round = 0; round < 50; ++round) {
      SelfDestroying self;
      ASSERT_EQ(Utils::CreateQueueInstance(&SelfDestroying::Routine, threads, nullptr, nullptr, &self, &self.queue),
                STATUS_SUCCESS);
      EnqueueIds(self.queue, 0, kEntries);
      self.gate.Open();
      ASSERT_TRUE(WorkQueueTesting::Eventually([&] { return self.ran + self.handedBack == kEntries; }))
          << threads << " threads, round " << round;
      if (threads == 1) EXPECT_EQ(self.handedBack, kEntries - 1) << "its one thread was the destroying one";
    }
  }
}

TEST(UtilsQueueConcurrency, CreationArguments) {
  Utils::IQueue* queue = reinterpret_cast<Utils::IQueue*>(1);
  EXPECT_EQ(Utils::CreateQueueInstance(nullptr, 1, nullptr, nullptr, nullptr, &queue), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(Utils::CreateQueueInstance(&Recorder::Routine, 1, nullptr, nullptr, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
}

}  // namespace

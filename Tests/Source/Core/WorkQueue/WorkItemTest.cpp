// Work items on a queue whose clock only moves when the test advances it.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Source/Core/Component/ComponentBase.h"
#include "Tests/Source/Core/TestDeadline.h"
#include "Tests/Source/Core/WorkQueue/WorkQueueFixture.h"

namespace {

using WorkQueueTesting::Eventually;
using WorkQueueTesting::Gate;
using WorkQueueTesting::QueueOnManualClock;
using WorkQueueTesting::Signal;
using WorkQueueTesting::StatsOf;

constexpr NTSTATUS kReleaseKeyBlocked = QvStatus(0xC0000189);

// A handle item whose routine counts its runs, remembers the thread and the clock, and blocks on the
// gate during the runs the test asks it to.
struct CountingItem {
  WorkQueue::WorkQueue* queue = nullptr;
  _QV_WORK_HANDLE* handle = nullptr;
  Signal signal;
  int runs = 0;
  int blockOnRun = 0;  // 1-based run that waits for the gate; 0 for none
  Gate gate;
  std::thread::id lastThread;
  std::uint64_t lastRunTicks = 0;
  bool returned = false;                         // the last run has returned from the routine
  std::vector<CountingItem*>* runLog = nullptr;  // every run appends its item (under runLogMutex)
  std::mutex* runLogMutex = nullptr;

  static void Routine(_QV_WORK_HANDLE* handle, std::uint64_t context) {
    auto* self = reinterpret_cast<CountingItem*>(context);
    if (self->runLog != nullptr) {
      std::lock_guard guard(*self->runLogMutex);
      self->runLog->push_back(self);
    }
    int run = 0;
    self->signal.Update([&] {
      run = ++self->runs;
      self->returned = false;
      self->lastThread = std::this_thread::get_id();
      self->lastRunTicks = Platform::CurrentClock().ContinuousTicks();
      EXPECT_EQ(handle, self->handle);
    });
    if (run == self->blockOnRun) self->gate.Pass();
    self->signal.Update([&] { self->returned = true; });
  }

  void Create(WorkQueue::WorkQueue& q) {
    queue = &q;
    ASSERT_EQ(q.CreateWorkItem(&Routine, nullptr, reinterpret_cast<std::uint64_t>(this), &handle), STATUS_SUCCESS);
  }
  bool WaitRuns(int n) {
    return signal.WaitFor([&] { return runs >= n; });
  }
  int Runs() {
    std::lock_guard guard(signal.Mutex());
    return runs;
  }
};

bool WaitIdle(WorkQueue::WorkQueue& queue) {
  return Eventually([&] { return StatsOf(queue).busy == 0; });
}

TEST(WorkItemConcurrency, ItemDueNowOrWithinOneMillisecondRunsWithoutTimePassing) {
  for (std::uint32_t delay : {0u, 1u}) {
    QueueOnManualClock fixture(4);
    CountingItem item;
    item.Create(fixture.Queue());
    ASSERT_EQ(fixture.Queue().ActivateWorkItem(item.handle, delay), STATUS_SUCCESS);
    EXPECT_TRUE(item.WaitRuns(1)) << "delay " << delay;
    ASSERT_TRUE(WaitIdle(fixture.Queue()));
    EXPECT_EQ(fixture.Queue().ReleaseWorkItem(item.handle), STATUS_SUCCESS);
  }
}

TEST(WorkItemConcurrency, TimerRunsItemsInDueOrderOnTheManualClock) {
  QueueOnManualClock fixture(1, /*unfair lock*/ 1);
  const std::uint32_t delays[] = {30, 10, 20, 10, 50, 2};
  std::vector<std::unique_ptr<CountingItem>> items;
  std::vector<CountingItem*> runLog;
  std::mutex runLogMutex;
  const std::uint64_t start = fixture.Clock().ContinuousTicks();
  for (std::uint32_t delay : delays) {
    items.push_back(std::make_unique<CountingItem>());
    items.back()->runLog = &runLog;
    items.back()->runLogMutex = &runLogMutex;
    items.back()->Create(fixture.Queue());
    ASSERT_EQ(fixture.Queue().ActivateWorkItem(items.back()->handle, delay), STATUS_SUCCESS);
  }
  // Advance a millisecond at a time; by the time the clock reaches an item's due time it has run, and
  // no item ran more than the due window (1 ms) before its time.
  for (std::uint32_t elapsed = 1; elapsed <= 50; ++elapsed) {
    fixture.Clock().Advance(Platform::TicksFromMilliseconds(1));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (delays[i] <= elapsed) {
        ASSERT_TRUE(items[i]->WaitRuns(1)) << "item " << i << " at " << elapsed << " ms";
      }
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->Runs(), 1) << i;
    EXPECT_GE(items[i]->lastRunTicks + WorkQueue::kDueWindowTicks, start + Platform::TicksFromMilliseconds(delays[i]))
        << "item " << i << " ran early";
  }
  // One worker runs them one after the other: equal due times keep their activation order.
  std::vector<CountingItem*> expected;
  for (std::size_t i : {5, 1, 3, 2, 0, 4}) expected.push_back(items[i].get());
  {
    std::lock_guard guard(runLogMutex);
    EXPECT_EQ(runLog, expected);
  }
  for (auto& item : items) EXPECT_EQ(fixture.Queue().ReleaseWorkItem(item->handle), STATUS_SUCCESS);
}

TEST(WorkItemConcurrency, SaturatedWorkersMakeDueItemsWaitForABusyWorker) {
  QueueOnManualClock fixture(2);
  CountingItem first, second, waiting;
  first.blockOnRun = second.blockOnRun = 1;
  for (CountingItem* item : {&first, &second, &waiting}) item->Create(fixture.Queue());
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(first.handle, 0), STATUS_SUCCESS);
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(second.handle, 0), STATUS_SUCCESS);
  ASSERT_TRUE(first.WaitRuns(1));
  ASSERT_TRUE(second.WaitRuns(1));
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(waiting.handle, 0), STATUS_SUCCESS);
  EXPECT_EQ(StatsOf(fixture.Queue()).threads, 2u);
  EXPECT_EQ(StatsOf(fixture.Queue()).busy, 2u);

  first.gate.Open();
  ASSERT_TRUE(waiting.WaitRuns(1));
  // No third thread may be started: the waiting item ran on the worker that finished its item.
  EXPECT_EQ(waiting.lastThread, first.lastThread);
  EXPECT_EQ(second.Runs(), 1);
  second.gate.Open();
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  EXPECT_EQ(StatsOf(fixture.Queue()).threads, 2u);
  for (CountingItem* item : {&first, &second, &waiting}) {
    EXPECT_EQ(fixture.Queue().ReleaseWorkItem(item->handle), STATUS_SUCCESS);
  }
}

TEST(WorkItemConcurrency, IdleWorkersAreTrimmedToTheKeptNumberEachPeriod) {
  struct Case {
    std::uint32_t kept;
    std::uint32_t periodMs;
    std::size_t burst;
  };
  for (const Case c : {Case{1, 50, 5}, Case{2, 200, 6}, Case{0, 10, 3}}) {
    QueueOnManualClock fixture(6);
    ASSERT_EQ(fixture.Queue().SetConfig(c.kept, c.periodMs), STATUS_SUCCESS);
    std::vector<std::unique_ptr<CountingItem>> items;
    for (std::size_t round = 0; round < 2; ++round) {
      // A burst that keeps every item's worker busy at once, so each needs its own thread.
      items.clear();
      for (std::size_t i = 0; i < c.burst; ++i) {
        items.push_back(std::make_unique<CountingItem>());
        items.back()->blockOnRun = 1;
        items.back()->Create(fixture.Queue());
      }
      for (auto& item : items) ASSERT_EQ(fixture.Queue().ActivateWorkItem(item->handle, 0), STATUS_SUCCESS);
      for (auto& item : items) ASSERT_TRUE(item->WaitRuns(1));
      // The timer and the workers both start workers for due items, so a spare one may come up.
      EXPECT_GE(StatsOf(fixture.Queue()).threads, c.burst);
      for (auto& item : items) item->gate.Open();
      ASSERT_TRUE(WaitIdle(fixture.Queue()));
      EXPECT_GE(StatsOf(fixture.Queue()).threads, c.burst) << "idle workers stay until the period ends";

      fixture.Clock().Advance(Platform::TicksFromMilliseconds(c.periodMs));
      EXPECT_TRUE(Eventually([&] { return StatsOf(fixture.Queue()).threads == c.kept; }))
          << "kept " << c.kept << ": " << StatsOf(fixture.Queue()).threads << " threads";
      for (auto& item : items) EXPECT_EQ(fixture.Queue().ReleaseWorkItem(item->handle), STATUS_SUCCESS);
      // The second round starts threads on the records the trim gave back.
    }
  }
}

TEST(WorkItemConcurrency, ActivatingARunningItemGivesExactlyOneRerun) {
  QueueOnManualClock fixture(4);
  CountingItem item;
  item.blockOnRun = 1;
  item.Create(fixture.Queue());
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);
  ASSERT_TRUE(item.WaitRuns(1));
  EXPECT_EQ(fixture.Queue().ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);
  EXPECT_EQ(fixture.Queue().ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);
  item.gate.Open();
  ASSERT_TRUE(item.WaitRuns(2));
  // The rerun is due at once, so the worker runs it before it can go idle; once idle, nothing more.
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  EXPECT_EQ(item.Runs(), 2);
  // It is off the schedule again: a new activation is accepted and runs.
  EXPECT_EQ(fixture.Queue().ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);
  ASSERT_TRUE(item.WaitRuns(3));
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  EXPECT_EQ(fixture.Queue().ReleaseWorkItem(item.handle), STATUS_SUCCESS);
}

TEST(WorkItemConcurrency, CancellingWhileRunningWaitsForTheRunAndDropsTheRerun) {
  QueueOnManualClock fixture(4);
  CountingItem item;
  item.blockOnRun = 1;
  item.Create(fixture.Queue());
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);
  ASSERT_TRUE(item.WaitRuns(1));
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);  // rerun requested

  std::atomic<bool> cancelReturned{false};
  bool routineHadReturned = false;
  NTSTATUS cancelStatus = -1;
  std::thread canceller([&] {
    cancelStatus = fixture.Queue().CancelWorkItem(item.handle);
    std::lock_guard guard(item.signal.Mutex());
    routineHadReturned = item.returned;
    cancelReturned = true;
  });
  ASSERT_TRUE(Eventually([&] { return WorkQueue::WorkQueueInspector::CancelRequested(fixture.Queue(), item.handle); }));
  EXPECT_FALSE(cancelReturned.load()) << "cancel returned while the routine still ran";
  item.gate.Open();
  canceller.join();
  EXPECT_EQ(cancelStatus, STATUS_SUCCESS);
  EXPECT_TRUE(routineHadReturned);
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  EXPECT_EQ(item.Runs(), 1) << "the rerun was not dropped";
  // A cancelled item can be activated again.
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);
  ASSERT_TRUE(item.WaitRuns(2));
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  EXPECT_EQ(fixture.Queue().ReleaseWorkItem(item.handle), STATUS_SUCCESS);
}

TEST(WorkItemConcurrency, CancellingAScheduledItemTakesItOffTheSchedule) {
  QueueOnManualClock fixture(4);
  CountingItem cancelled, witness;
  cancelled.Create(fixture.Queue());
  witness.Create(fixture.Queue());
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(cancelled.handle, 10), STATUS_SUCCESS);
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(witness.handle, 20), STATUS_SUCCESS);
  EXPECT_EQ(fixture.Queue().CancelWorkItem(cancelled.handle), STATUS_SUCCESS);
  EXPECT_EQ(fixture.Queue().CancelWorkItem(cancelled.handle), STATUS_SUCCESS) << "cancelling twice is harmless";
  fixture.Clock().Advance(Platform::TicksFromMilliseconds(20));
  // The witness was due later than the cancelled item: once it has run, the cancelled one would have.
  ASSERT_TRUE(witness.WaitRuns(1));
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  EXPECT_EQ(cancelled.Runs(), 0);
  EXPECT_EQ(fixture.Queue().ReleaseWorkItem(cancelled.handle), STATUS_SUCCESS);
  EXPECT_EQ(fixture.Queue().ReleaseWorkItem(witness.handle), STATUS_SUCCESS);
}

// Cancelling or releasing an item from its own routine would wait for itself or free the running
// item: both are refused and the item carries on.
TEST(WorkItemConcurrency, CancelOrReleaseFromTheItemsOwnRoutineIsRefused) {
  QueueOnManualClock fixture(4);
  struct Self {
    WorkQueue::WorkQueue* queue;
    _QV_WORK_HANDLE* handle = nullptr;
    Signal signal{};
    NTSTATUS cancel = -1;
    NTSTATUS release = -1;
    int cleanups = 0;
  } self{&fixture.Queue()};
  auto routine = [](_QV_WORK_HANDLE* handle, std::uint64_t context) {
    auto* s = reinterpret_cast<Self*>(context);
    const NTSTATUS cancel = s->queue->CancelWorkItem(handle);
    const NTSTATUS release = s->queue->ReleaseWorkItem(handle);
    s->signal.Update([&] {
      s->cancel = cancel;
      s->release = release;
    });
  };
  auto cleanup = [](_QV_WORK_HANDLE*, std::uint64_t context) { ++reinterpret_cast<Self*>(context)->cleanups; };
  ASSERT_EQ(fixture.Queue().CreateWorkItem(routine, cleanup, reinterpret_cast<std::uint64_t>(&self), &self.handle),
            STATUS_SUCCESS);
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(self.handle, 0), STATUS_SUCCESS);
  ASSERT_TRUE(self.signal.WaitFor([&] { return self.release != -1; }));
  EXPECT_EQ(self.cancel, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(self.release, STATUS_UNSUCCESSFUL);
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  EXPECT_EQ(self.cleanups, 0);
  EXPECT_EQ(fixture.Queue().ReleaseWorkItem(self.handle), STATUS_SUCCESS);
  EXPECT_EQ(self.cleanups, 1);
}

// One-shot items: the routine, then the clean-up routine, then the item frees itself.
struct OneShot {
  Signal* signal;
  int* runs;
  int* cleanups;
  WorkQueue::WorkQueue* queue = nullptr;
  std::uint64_t releaseOwnKey = 0;  // the routine releases its own key
  static void Routine(std::uint64_t context) {
    auto* self = reinterpret_cast<OneShot*>(context);
    if (self->releaseOwnKey != 0) self->queue->ReleaseWorkItems(self->releaseOwnKey);
    self->signal->Update([&] { ++*self->runs; });
  }
  static void Cleanup(std::uint64_t context) {
    auto* self = reinterpret_cast<OneShot*>(context);
    self->signal->Update([&] { ++*self->cleanups; });
    delete self;
  }
};

TEST(WorkItemConcurrency, OneShotItemRunsOnceThenCleansUpAndFreesItself) {
  QueueOnManualClock fixture(4);
  Signal signal;
  int runs = 0, cleanups = 0;
  for (int i = 0; i < 8; ++i) {
    auto* shot = new OneShot{&signal, &runs, &cleanups};
    ASSERT_EQ(fixture.Queue().CreateAndActivateWorkItem(&OneShot::Routine, &OneShot::Cleanup,
                                                        reinterpret_cast<std::uint64_t>(shot), 5, 0),
              STATUS_SUCCESS);
  }
  ASSERT_TRUE(signal.WaitFor([&] { return runs == 8 && cleanups == 8; }));
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
  // Nothing with key 5 is left to release.
  fixture.Queue().ReleaseWorkItems(5);
  EXPECT_EQ(cleanups, 8);
}

// Due items go straight to an idle worker; producers racing workers that go idle, are taken and
// wake must neither lose an item nor run one twice.
TEST(WorkItemConcurrency, DueItemsFromManyProducersEachRunOnce) {
  TestDeadline deadline("due items from many producers");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 400;
  for (std::uint32_t maximumWorkers : {1u, 3u}) {
    QueueOnManualClock fixture(maximumWorkers);
    Signal signal;
    int runs = 0, cleanups = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          auto* shot = new OneShot{&signal, &runs, &cleanups};
          // Delays 0 and 1 are both due at once on the stopped clock.
          const NTSTATUS status = fixture.Queue().CreateAndActivateWorkItem(
              &OneShot::Routine, &OneShot::Cleanup, reinterpret_cast<std::uint64_t>(shot), 9, (p + i) % 2);
          EXPECT_EQ(status, STATUS_SUCCESS);
          if (status != STATUS_SUCCESS) delete shot;
          // Now and then let the workers drain and go idle, so the direct hand-off is raced too.
          if (i % 50 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : producers) t.join();
    constexpr int kTotal = kProducers * kPerProducer;
    ASSERT_TRUE(signal.WaitFor([&] { return runs == kTotal && cleanups == kTotal; }))
        << "runs " << runs << ", clean-ups " << cleanups << ", workers " << maximumWorkers;
    ASSERT_TRUE(WaitIdle(fixture.Queue()));
    EXPECT_LE(StatsOf(fixture.Queue()).threads, maximumWorkers);
  }
}

TEST(WorkItemConcurrency, ReleasingByKeyReleasesThatKeyOnlyAndRefusesItMeanwhile) {
  QueueOnManualClock fixture(4);
  Signal signal;
  int runs = 0, cleanups = 0;
  struct Probe {
    WorkQueue::WorkQueue* queue;
    NTSTATUS sameKey = -1;
    NTSTATUS otherKey = -1;
  } probe{&fixture.Queue()};
  auto probeCleanup = [](std::uint64_t context) {
    auto* p = reinterpret_cast<Probe*>(context);
    // Runs while key 7 is being released.
    p->sameKey = p->queue->CreateAndActivateWorkItem([](std::uint64_t) {}, nullptr, 0, 7, 60'000);
    p->otherKey = p->queue->CreateAndActivateWorkItem([](std::uint64_t) {}, nullptr, 0, 9, 60'000);
  };
  for (std::uint64_t key : {7, 7, 8, 7}) {
    auto* shot = new OneShot{&signal, &runs, &cleanups};
    ASSERT_EQ(fixture.Queue().CreateAndActivateWorkItem(&OneShot::Routine, &OneShot::Cleanup,
                                                        reinterpret_cast<std::uint64_t>(shot), key, 60'000),
              STATUS_SUCCESS);
  }
  ASSERT_EQ(fixture.Queue().CreateAndActivateWorkItem([](std::uint64_t) {}, probeCleanup,
                                                      reinterpret_cast<std::uint64_t>(&probe), 7, 60'000),
            STATUS_SUCCESS);
  fixture.Queue().ReleaseWorkItems(7);
  EXPECT_EQ(cleanups, 3);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(probe.sameKey, kReleaseKeyBlocked);
  EXPECT_EQ(probe.otherKey, STATUS_SUCCESS);
  // The key is free again afterwards.
  EXPECT_EQ(fixture.Queue().CreateAndActivateWorkItem([](std::uint64_t) {}, nullptr, 0, 7, 60'000), STATUS_SUCCESS);
  fixture.Queue().ReleaseWorkItems(8);
  EXPECT_EQ(cleanups, 4);
  fixture.Queue().ReleaseWorkItems(0);  // no key: nothing
}

TEST(WorkItemConcurrency, ReleasingAKeyWhileItemsWithItAreCreatedLosesNoCleanUp) {
  // Every one-shot item that was created gets its clean-up exactly once, however its creation and a
  // release of its key interleave: a release never frees an item its creator is still setting up.
  QueueOnManualClock fixture(2);
  std::atomic<int> created{0}, cleanups{0};
  std::atomic<bool> creating{true};
  std::thread releaser([&] {
    while (creating) fixture.Queue().ReleaseWorkItems(11);
  });
  for (int i = 0; i < 20'000; ++i) {
    const NTSTATUS status = fixture.Queue().CreateAndActivateWorkItem(
        [](std::uint64_t) {}, [](std::uint64_t context) { ++*reinterpret_cast<std::atomic<int>*>(context); },
        reinterpret_cast<std::uint64_t>(&cleanups), 11, 60'000);
    if (status == STATUS_SUCCESS) {
      ++created;
    } else {
      EXPECT_EQ(status, kReleaseKeyBlocked);
    }
  }
  creating = false;
  releaser.join();
  fixture.Queue().ReleaseWorkItems(11);
  EXPECT_GT(created.load(), 0);
  EXPECT_EQ(cleanups.load(), created.load());
}

TEST(WorkItemConcurrency, OneShotRoutineReleasingItsOwnKeyFinishesAndFreesItself) {
  QueueOnManualClock fixture(4);
  Signal signal;
  int runs = 0, cleanups = 0;
  auto* self = new OneShot{&signal, &runs, &cleanups, &fixture.Queue(), 3};
  auto* sibling = new OneShot{&signal, &runs, &cleanups};
  ASSERT_EQ(fixture.Queue().CreateAndActivateWorkItem(&OneShot::Routine, &OneShot::Cleanup,
                                                      reinterpret_cast<std::uint64_t>(sibling), 3, 60'000),
            STATUS_SUCCESS);
  ASSERT_EQ(fixture.Queue().CreateAndActivateWorkItem(&OneShot::Routine, &OneShot::Cleanup,
                                                      reinterpret_cast<std::uint64_t>(self), 3, 0),
            STATUS_SUCCESS);
  ASSERT_TRUE(signal.WaitFor([&] { return runs == 1 && cleanups == 2; }));
  ASSERT_TRUE(WaitIdle(fixture.Queue()));
}

TEST(WorkItemConcurrency, DestroyingTheQueueCleansUpItemsNobodyReleased) {
  QueueOnManualClock fixture(2);
  Signal signal;
  int handleCleanups = 0, runs = 0, oneShotCleanups = 0;
  auto cleanup = [](_QV_WORK_HANDLE*, std::uint64_t context) { ++*reinterpret_cast<int*>(context); };
  _QV_WORK_HANDLE* scheduled = nullptr;
  _QV_WORK_HANDLE* idle = nullptr;
  auto noop = [](_QV_WORK_HANDLE*, std::uint64_t) {};
  ASSERT_EQ(fixture.Queue().CreateWorkItem(noop, cleanup, reinterpret_cast<std::uint64_t>(&handleCleanups), &scheduled),
            STATUS_SUCCESS);
  ASSERT_EQ(fixture.Queue().CreateWorkItem(noop, cleanup, reinterpret_cast<std::uint64_t>(&handleCleanups), &idle),
            STATUS_SUCCESS);
  ASSERT_EQ(fixture.Queue().ActivateWorkItem(scheduled, 60'000), STATUS_SUCCESS);
  auto* shot = new OneShot{&signal, &runs, &oneShotCleanups};
  ASSERT_EQ(fixture.Queue().CreateAndActivateWorkItem(&OneShot::Routine, &OneShot::Cleanup,
                                                      reinterpret_cast<std::uint64_t>(shot), 4, 60'000),
            STATUS_SUCCESS);
  fixture.Destroy();
  EXPECT_EQ(handleCleanups, 2);
  EXPECT_EQ(oneShotCleanups, 1);
  EXPECT_EQ(runs, 0);
}

// Items that keep themselves due: handle items that re-activate themselves at 0 or 1 ms from their
// own routine, and a chain of one-shot items each of which creates its successor, due at once.
struct KeepsItselfDue {
  WorkQueue::WorkQueue* queue = nullptr;
  _QV_WORK_HANDLE* handle = nullptr;
  std::uint32_t delay = 0;
  std::atomic<int> runs{0}, cleanups{0};

  static void Rearm(_QV_WORK_HANDLE* handle, std::uint64_t context) {
    auto* self = reinterpret_cast<KeepsItselfDue*>(context);
    ++self->runs;
    EXPECT_EQ(self->queue->ActivateWorkItem(handle, self->delay), STATUS_SUCCESS);
  }
  static void HandleCleanup(_QV_WORK_HANDLE*, std::uint64_t context) {
    ++reinterpret_cast<KeepsItselfDue*>(context)->cleanups;
  }
};

struct Chain {
  WorkQueue::WorkQueue* queue = nullptr;
  std::atomic<int> created{0}, runs{0}, cleanups{0};

  static void Next(std::uint64_t context) {
    auto* self = reinterpret_cast<Chain*>(context);
    ++self->runs;
    if (NT_SUCCESS(self->queue->CreateAndActivateWorkItem(&Next, &Cleanup, context, 7, 0))) ++self->created;
  }
  static void Cleanup(std::uint64_t context) { ++reinterpret_cast<Chain*>(context)->cleanups; }
};

// Destroying a queue whose items keep themselves due ends: once stopping, workers take no further
// item, and every item left (the re-arming ones, the last link of the chain) gets its clean-up.
TEST(WorkItemConcurrency, DestroyingTheQueueEndsWhileItemsKeepThemselvesDue) {
  TestDeadline deadline("destroying a work queue whose items keep themselves due");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    KeepsItselfDue rearming[2];
    Chain chain;
    {
      QueueOnManualClock fixture(4, static_cast<std::uint8_t>(round % 2));
      WorkQueue::WorkQueue& q = fixture.Queue();
      for (std::uint32_t i = 0; i < 2; ++i) {
        KeepsItselfDue& item = rearming[i];
        item.queue = &q;
        item.delay = i;  // 0 ms, and 1 ms: still due without time passing
        ASSERT_EQ(q.CreateWorkItem(&KeepsItselfDue::Rearm, &KeepsItselfDue::HandleCleanup,
                                   reinterpret_cast<std::uint64_t>(&item), &item.handle),
                  STATUS_SUCCESS);
        ASSERT_EQ(q.ActivateWorkItem(item.handle, 0), STATUS_SUCCESS);
      }
      chain.queue = &q;
      ASSERT_EQ(
          q.CreateAndActivateWorkItem(&Chain::Next, &Chain::Cleanup, reinterpret_cast<std::uint64_t>(&chain), 7, 0),
          STATUS_SUCCESS);
      chain.created = 1;
      ASSERT_TRUE(Eventually([&] { return rearming[0].runs > 20 && rearming[1].runs > 20 && chain.runs > 20; }));
      fixture.Destroy();
    }
    for (const KeepsItselfDue& item : rearming) EXPECT_EQ(item.cleanups.load(), 1);
    EXPECT_EQ(chain.cleanups.load(), chain.created.load()) << "each link of the chain is cleaned up once";
  }
}

// The last reference on a queue dropped on one of its own workers: by an item's routine, or by a
// one-shot item's clean-up routine. The destruction cannot join that worker, which still has to
// return into the queue: it happens on another thread, and the item left behind is cleaned up.
struct DropsTheQueue {
  WorkQueue::WorkQueue* queue = nullptr;
  std::atomic<int> cleanups{0};

  static void Drop(_QV_WORK_HANDLE*, std::uint64_t context) {
    reinterpret_cast<DropsTheQueue*>(context)->queue->Release();
  }
  static void DropSimple(std::uint64_t context) { reinterpret_cast<DropsTheQueue*>(context)->queue->Release(); }
  static void Nothing(_QV_WORK_HANDLE*, std::uint64_t) {}
  static void NothingSimple(std::uint64_t) {}
  static void Count(_QV_WORK_HANDLE*, std::uint64_t context) { ++reinterpret_cast<DropsTheQueue*>(context)->cleanups; }
};

TEST(WorkItemConcurrency, TheLastReferenceDroppedOnAWorkerDestroysTheQueueElsewhere) {
  TestDeadline deadline("a work queue released on its own worker");
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  const std::uint32_t baseline = Com::ActiveComponentCount();
  for (bool fromCleanup : {false, true}) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(testing::Message() << (fromCleanup ? "clean-up routine" : "routine") << ", round " << round);
      DropsTheQueue drops;
      drops.queue = new WorkQueue::WorkQueue(nullptr, static_cast<std::uint8_t>(round % 2), 4);
      ASSERT_EQ(drops.queue->Initialize(), STATUS_SUCCESS);
      const auto context = reinterpret_cast<std::uint64_t>(&drops);
      _QV_WORK_HANDLE* left = nullptr;
      ASSERT_EQ(drops.queue->CreateWorkItem(&DropsTheQueue::Nothing, &DropsTheQueue::Count, context, &left),
                STATUS_SUCCESS);
      if (fromCleanup) {
        ASSERT_EQ(drops.queue->CreateAndActivateWorkItem(&DropsTheQueue::NothingSimple, &DropsTheQueue::DropSimple,
                                                         context, 1, 0),
                  STATUS_SUCCESS);
      } else {
        _QV_WORK_HANDLE* dropping = nullptr;
        ASSERT_EQ(drops.queue->CreateWorkItem(&DropsTheQueue::Drop, &DropsTheQueue::Count, context, &dropping),
                  STATUS_SUCCESS);
        ASSERT_EQ(drops.queue->ActivateWorkItem(dropping, 0), STATUS_SUCCESS);
      }
      // The queue is gone once the component count is back where it was.
      ASSERT_TRUE(Eventually([&] { return Com::ActiveComponentCount() == baseline; }));
      EXPECT_EQ(drops.cleanups.load(), fromCleanup ? 1 : 2);
    }
  }
}

TEST(WorkItemConcurrency, ArgumentsAndSettings) {
  QueueOnManualClock fixture(6);
  WorkQueue::WorkQueue& q = fixture.Queue();
  auto noop = [](_QV_WORK_HANDLE*, std::uint64_t) {};
  _QV_WORK_HANDLE* handle = nullptr;
  ASSERT_EQ(q.CreateWorkItem(noop, nullptr, 0, &handle), STATUS_SUCCESS);

  struct Case {
    const char* what;
    NTSTATUS (*call)(WorkQueue::WorkQueue&, _QV_WORK_HANDLE*);
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"one-shot item without a release key",
       [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE*) {
         return w.CreateAndActivateWorkItem([](std::uint64_t) {}, nullptr, 0, 0, 0);
       },
       STATUS_INVALID_PARAMETER},
      {"item without a routine",
       [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE*) {
         _QV_WORK_HANDLE* h = nullptr;
         return w.CreateWorkItem(nullptr, nullptr, 0, &h);
       },
       STATUS_INVALID_PARAMETER},
      {"more workers kept than the maximum",
       [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE*) { return w.SetConfig(7, 100); }, STATUS_INVALID_PARAMETER},
      {"period of 0", [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE*) { return w.SetConfig(2, 0); },
       STATUS_INVALID_PARAMETER},
      {"time delta", [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE*) { return w.AdvanceTimeDelta(1); },
       STATUS_NOT_IMPLEMENTED},
      {"first activation", [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE* h) { return w.ActivateWorkItem(h, 60'000); },
       STATUS_SUCCESS},
      {"second activation of a scheduled item",
       [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE* h) { return w.ActivateWorkItem(h, 10); },
       STATUS_QV_HEAP_NODE_IN_HEAP},
      {"null handle", [](WorkQueue::WorkQueue& w, _QV_WORK_HANDLE*) { return w.ActivateWorkItem(nullptr, 0); },
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(q, handle), c.expected) << c.what;

  WorkQueueTesting::Stats s = StatsOf(q);
  EXPECT_EQ(s.maximum, 6u);
  EXPECT_EQ(s.kept, WorkQueue::kDefaultWorkersKept);
  EXPECT_EQ(s.period, WorkQueue::kDefaultPeriodMilliseconds);
  EXPECT_EQ(s.threads, 0u);
  ASSERT_EQ(q.SetConfig(6, 250), STATUS_SUCCESS);
  s = StatsOf(q);
  EXPECT_EQ(s.kept, 6u);
  EXPECT_EQ(s.period, 250u);
  q.GetStats(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(q.ReleaseWorkItem(handle), STATUS_SUCCESS);

  WorkQueue::WorkQueue* none = new WorkQueue::WorkQueue(nullptr, 0, 0);
  EXPECT_EQ(none->Initialize(), STATUS_INVALID_PARAMETER);
  none->Release();
}

}  // namespace

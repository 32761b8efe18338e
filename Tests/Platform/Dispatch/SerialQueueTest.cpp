#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Tests/Platform/Dispatch/TestSupport.h"

namespace {

using DispatchTest::Counter;
using Platform::ManualClock;
using Platform::Dispatch::Queue;
using Platform::Dispatch::WorkItem;

TEST(SerialQueueConcurrency, RunsBlocksOneAtATimeInSubmissionOrder) {
  auto queue = Queue::CreateSerial("com.test.order");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 500;
  std::vector<std::pair<int, int>> seen;  // touched only by the queue's blocks
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue->Async([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen.emplace_back(p, i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  std::vector<std::pair<int, int>> result;
  queue->Sync([&] { result = seen; });

  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(result.size(), static_cast<size_t>(kProducers * kPerProducer));
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : result) {
    EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
    next[p] = i + 1;
  }
}

TEST(SerialQueueConcurrency, SyncWaitsForEarlierBlocksAndRunsAsABlockOfTheQueue) {
  auto queue = Queue::CreateSerial("com.test.sync");
  Platform::Dispatch::Semaphore release;
  std::vector<int> order;
  queue->Async([&] {
    release.Wait();
    order.push_back(1);
  });
  std::thread releaser([&] { release.Signal(); });
  bool current = false;
  std::string label;
  queue->Sync([&] {
    order.push_back(2);
    current = queue->IsCurrent();
    label = Queue::CurrentLabel();
  });
  releaser.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(current);
  EXPECT_EQ(label, "com.test.sync");
  EXPECT_FALSE(queue->IsCurrent());
  EXPECT_EQ(Queue::CurrentLabel(), "");
}

TEST(SerialQueueConcurrency, SyncAndAsyncBlocksNeverOverlap) {
  // Sync blocks run on their callers' threads, taking over an idle queue directly or waiting their
  // turn behind queued blocks; either way no two blocks of the queue may run at once.
  auto queue = Queue::CreateSerial("com.test.mixed");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  long total = 0;  // touched only by blocks of the queue
  auto block = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();  // widens the window an overlap would need
    ++total;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 2) {
          queue->Sync(block);
        } else {
          queue->Async(block);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  long seen = 0;
  queue->Sync([&] { seen = total; });
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(seen, 2000);
}

// A Sync finds the queue's earlier blocks either running or still waiting; waiting ones it runs
// itself, first, in order. Either way each Sync sees every block its thread submitted before it done,
// none after it, and no block is lost or run twice.
TEST(SerialQueueConcurrency, SyncRunsAfterEveryBlockSubmittedBeforeItAndBeforeAnyAfter) {
  auto queue = Queue::CreateSerial("com.test.syncorder");
  constexpr int kThreads = 4;
  constexpr int kEach = 600;
  std::vector<int> lastDone(kThreads, -1);  // touched only by blocks of the queue
  std::vector<int> runs(kThreads * kEach, 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto block = [&, t, i] {
          if (lastDone[t] != i - 1) wrong.fetch_add(1);
          lastDone[t] = i;
          ++runs[t * kEach + i];
        };
        if (i % 2 == 0) {
          queue->AsyncAnyThread(block);
        } else {
          queue->Async(block);
        }
        if (i % 3 == 2) {
          queue->Sync([&, t, i] {
            if (lastDone[t] != i) wrong.fetch_add(1);
          });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> seen;
  queue->Sync([&] { seen = runs; });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(seen, std::vector<int>(kThreads * kEach, 1));
}

// A Sync caller whose turn came holds the queue until it hands it back; the queue's thread hands it
// over and does not wait for the block. Blocks queued behind that turn stay queued for the queue's
// thread: a Sync that comes after them, once the first caller has handed the queue back, still finds
// them run (on the queue's thread), whichever way the turn, the blocks and the queue's thread met.
TEST(SerialQueueConcurrency, BlocksBehindAnotherCallersTurnRunBeforeALaterSync) {
  auto queue = Queue::CreateSerial("com.test.turn");
  std::thread::id queueThread;
  queue->Async([&] { queueThread = std::this_thread::get_id(); });
  queue->Sync([] {});
  int wrong = 0;  // touched only by blocks of the queue
  for (int round = 0; round < 1000; ++round) {
    Platform::Dispatch::Semaphore gate;
    bool ran = false;  // touched only by blocks of the queue
    // The queue's thread is busy: Sync callers queue turns.
    queue->Async([gate]() mutable { gate.Wait(); });
    std::thread other([&] { queue->Sync([] {}); });
    if (round % 2 == 0) std::this_thread::yield();
    queue->Async([&] {
      ran = true;
      if (std::this_thread::get_id() != queueThread) ++wrong;
    });
    gate.Signal();
    other.join();
    queue->Sync([&] {
      if (!ran) ++wrong;
    });
  }
  int seen = -1;
  queue->Sync([&] { seen = wrong; });
  EXPECT_EQ(seen, 0);
}

// A Sync caller runs waiting blocks itself only when they came from AsyncAnyThread: an Async block may
// depend on the thread it runs on, and always runs on the queue's own thread.
TEST(SerialQueueConcurrency, OnlyAsyncAnyThreadBlocksRunOnASyncCallersThread) {
  auto queue = Queue::CreateSerial("com.test.anythread");
  const auto caller = std::this_thread::get_id();
  int onCaller = 0;  // touched only by blocks of the queue
  int anyThreadOnCaller = 0;
  for (int round = 0; round < 500; ++round) {
    queue->Async([&] { onCaller += std::this_thread::get_id() == caller ? 1 : 0; });
    queue->Sync([] {});
    queue->AsyncAnyThread([&] { anyThreadOnCaller += std::this_thread::get_id() == caller ? 1 : 0; });
    queue->Sync([] {});
  }
  EXPECT_EQ(onCaller, 0);
  RecordProperty("anyThreadBlocksRunByTheCaller", anyThreadOnCaller);
}

// A held queue is not woken for blocks submitted meanwhile: the one holding it must see to them. Blocks
// submitted from inside a Sync block (which holds the queue on the caller's thread), from inside a
// block on the queue's thread and from another thread during either still run, in order, with no
// later call on the queue to push them along.
TEST(SerialQueueConcurrency, BlocksSubmittedWhileTheQueueIsHeldStillRun) {
  auto queue = Queue::CreateSerial("com.test.held");
  constexpr int kRounds = 300;
  std::vector<int> order;  // touched only by the queue's blocks
  for (int round = 0; round < kRounds; ++round) {
    Counter ran;
    const int first = round * 4;
    auto record = [&](int n) {
      return [&, n] {
        order.push_back(n);
        ran.Add();
      };
    };
    queue->Sync([&] {
      queue->AsyncAnyThread(record(first));
      std::thread outside([&] { queue->Async(record(first + 1)); });
      outside.join();
    });
    queue->Async([&, queue = queue.get()] {
      queue->AsyncAnyThread(record(first + 2));
      std::thread outside([&] { queue->Async(record(first + 3)); });
      outside.join();
    });
    ASSERT_TRUE(ran.WaitFor(4)) << "round " << round;
  }
  std::vector<int> seen;
  queue->Sync([&] { seen = order; });
  std::vector<int> expected(kRounds * 4);
  for (int i = 0; i < kRounds * 4; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
}

// The same with many at once: producers submit pinned and any-thread blocks (and blocks due at once)
// while Sync callers hold the queue, submit from their blocks, run a nested Sync onto another queue that
// submits to this one, and hand the queue back. Every block runs, each source's in the order it
// submitted them, with no later call on the queue to push the last ones along.
TEST(SerialQueueConcurrency, ManyProducersAndSyncCallersLoseNoWakeUp) {
  constexpr int kProducers = 3;
  constexpr int kSyncCallers = 3;
  constexpr int kPerSource = 400;
  constexpr int kSources = kProducers + kSyncCallers;
  std::vector<std::vector<int>> seen(kSources);  // touched only by the queue's blocks
  Counter ran;
  // After what the blocks touch: a failed test still drains the queue before those go.
  auto queue = Queue::CreateSerial("com.test.held.many");
  auto other = Queue::CreateSerial("com.test.held.other");
  auto record = [&](int source, int n) {
    return [&, source, n] {
      seen[static_cast<std::size_t>(source)].push_back(n);
      ran.Add();
    };
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerSource; ++i) {
        if (i % 3 == 0) {
          queue->AsyncAnyThread(record(p, i));
        } else if (i % 7 == 0) {
          queue->AsyncAfter(0, record(p, i));
        } else {
          queue->Async(record(p, i));
        }
      }
    });
  }
  for (int c = 0; c < kSyncCallers; ++c) {
    threads.emplace_back([&, source = kProducers + c] {
      // Each caller ends with a Sync whose block submitted: only its hand-back can wake the queue.
      for (int i = 0; i < kPerSource; i += 2) {
        queue->Async(record(source, i));
        queue->Sync([&, i] {
          if (i % 4 == 0) {
            queue->AsyncAnyThread(record(source, i + 1));
          } else {
            other->Sync([&, i] { queue->Async(record(source, i + 1)); });
          }
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  constexpr int kTotal = kSources * kPerSource;
  ASSERT_TRUE(ran.WaitFor(kTotal)) << ran.Value() << " of " << kTotal << " ran";
  // And alone: a Sync caller that takes the idle queue over, submits, and hands it back.
  for (int round = 1; round <= 20; ++round) {
    queue->Sync([&] { queue->Async([&] { ran.Add(); }); });
    ASSERT_TRUE(ran.WaitFor(kTotal + round)) << "round " << round;
  }
  std::vector<std::vector<int>> result;
  queue->Sync([&] { result = seen; });
  for (int source = 0; source < kSources; ++source) {
    const auto& got = result[static_cast<std::size_t>(source)];
    std::vector<int> expected(kPerSource);
    for (int i = 0; i < kPerSource; ++i) expected[static_cast<std::size_t>(i)] = i;
    if (source < kProducers) {
      // Blocks due after a delay of 0 join the ready ones when the queue's thread next looks.
      std::vector<int> sorted = got;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, expected) << "source " << source;
      std::vector<int> undelayed;
      for (int n : got) {
        if (n % 3 == 0 || n % 7 != 0) undelayed.push_back(n);
      }
      EXPECT_TRUE(std::is_sorted(undelayed.begin(), undelayed.end())) << "source " << source;
    } else {
      EXPECT_EQ(got, expected) << "source " << source;
    }
  }
}

// A block that throws to its Sync caller hands the queue back all the same: the queue is left neither
// held by the caller that took it over while idle, nor with its thread waiting in the caller's turn.
TEST(SerialQueueConcurrency, ASyncBlockThatThrowsHandsTheQueueBack) {
  struct Thrown {};
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "queue busy" : "queue idle");
    std::vector<int> order;  // touched only by the queue's blocks
    Counter ran;
    Platform::Dispatch::Semaphore gate;
    auto queue = Queue::CreateSerial("com.test.throw");
    std::thread opener;
    if (busy) {
      queue->Async([&] { gate.Wait(); });
      opener = std::thread([&] { gate.Signal(); });
    }
    EXPECT_THROW(queue->Sync([] { throw Thrown{}; }), Thrown);
    if (opener.joinable()) opener.join();
    EXPECT_FALSE(queue->IsCurrent());
    queue->Async([&] {
      order.push_back(1);
      ran.Add();
    });
    ASSERT_TRUE(ran.WaitFor(1)) << "the queue stayed held";
    queue->Sync([&] { order.push_back(2); });
    std::vector<int> seen;
    queue->Sync([&] { seen = order; });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  }
}

TEST(SerialQueueConcurrency, ThreadIsNamedAfterTheLabel) {
  struct Case {
    const char* label;
    const char* name;
  };
  const Case cases[] = {
      {"short", "short"},
      {"exactly15chars.", "exactly15chars."},
      {"com.quorvantine.morvekd.rtr-task", "orvekd.rtr-task"},
  };
  for (const Case& c : cases) {
    auto queue = Queue::CreateSerial(c.label);
    EXPECT_EQ(queue->Label(), c.label);
    std::string name;
    Counter done;
    queue->Async([&] {
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      name = buffer;
      done.Add();
    });
    ASSERT_TRUE(done.WaitFor(1));
    queue->Sync([] {});
    EXPECT_EQ(name, c.name) << c.label;
  }
}

TEST(SerialQueueConcurrency, NestedSyncKeepsEveryOuterQueueCurrent) {
  auto outer = Queue::CreateSerial("outer");
  auto inner = Queue::CreateSerial("inner");
  std::string innerLabel, afterLabel;
  bool outerCurrentInside = false, innerCurrentAfter = true;
  outer->Sync([&] {
    inner->Sync([&] {
      innerLabel = Queue::CurrentLabel();
      outerCurrentInside = outer->IsCurrent();
    });
    afterLabel = Queue::CurrentLabel();
    innerCurrentAfter = inner->IsCurrent();
  });
  EXPECT_EQ(innerLabel, "inner");
  EXPECT_TRUE(outerCurrentInside);
  EXPECT_EQ(afterLabel, "outer");
  EXPECT_FALSE(innerCurrentAfter);
}

class SerialQueueClockConcurrency : public ::testing::Test {
 protected:
  ManualClock clock;
  Platform::ScopedCurrentClock scoped{clock};
};

TEST_F(SerialQueueClockConcurrency, AsyncAfterRunsOnlyOnceTheDeadlinePasses) {
  auto queue = Queue::CreateSerial("com.test.after");
  std::vector<int> order;
  Counter ran;
  // Submitted latest-first; equal deadlines keep submission order.
  queue->AsyncAfter(Platform::TicksFromSeconds(300), [&] { order.push_back(3), ran.Add(); });
  queue->AsyncAfter(Platform::TicksFromSeconds(30), [&] { order.push_back(1), ran.Add(); });
  queue->AsyncAfter(Platform::TicksFromSeconds(30), [&] { order.push_back(2), ran.Add(); });

  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromSeconds(30) - 1);
  clock.WaitForWaiters(1);  // parked again after finding nothing due
  EXPECT_EQ(ran.Value(), 0);

  clock.Advance(1);
  ASSERT_TRUE(ran.WaitFor(2));
  clock.WaitForWaiters(1);
  EXPECT_EQ(ran.Value(), 2);

  clock.Advance(Platform::TicksFromSeconds(270));
  ASSERT_TRUE(ran.WaitFor(3));
  queue->Sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SerialQueueClockConcurrency, CancelledWorkItemsNeverRun) {
  auto queue = Queue::CreateSerial("com.test.cancel");
  std::atomic<int> ran{0};
  Counter done;
  auto now = WorkItem::Create([&] { ran += 1; });
  auto later = WorkItem::Create([&] { ran += 10; });
  auto kept = WorkItem::Create([&] {
    ran += 100;
    done.Add();
  });
  Platform::Dispatch::Semaphore gate;
  queue->Async([&] { gate.Wait(); });
  queue->Async(now);
  queue->AsyncAfter(Platform::TicksFromSeconds(5), later);
  queue->AsyncAfter(Platform::TicksFromSeconds(5), kept);  // runs after `later` would have
  now->Cancel();
  later->Cancel();
  gate.Signal();
  clock.WaitForWaiters(1);
  clock.Advance(Platform::TicksFromSeconds(5));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(ran.load(), 100);
  EXPECT_TRUE(now->IsCancelled());
  EXPECT_FALSE(kept->IsCancelled());
}

TEST_F(SerialQueueClockConcurrency, DestructionDrainsSubmittedBlocksAndDropsPendingTimers) {
  auto queue = Queue::CreateSerial("com.test.drain");
  Platform::Dispatch::Semaphore gate;
  std::atomic<int> ran{0};
  auto timerState = std::make_shared<int>(0);
  std::weak_ptr<int> timerWatch = timerState;
  queue->Async([&] { gate.Wait(); });
  for (int i = 0; i < 50; ++i) queue->Async([&] { ran += 1; });
  queue->AsyncAfter(Platform::TicksFromSeconds(3600), [&, state = std::move(timerState)] { ran += 1000; });
  gate.Signal();
  queue.reset();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_TRUE(timerWatch.expired());
}

TEST(SerialQueueConcurrency, LastReferenceDroppedByItsOwnBlock) {
  auto queue = Queue::CreateSerial("com.test.self");
  Platform::Dispatch::Semaphore gate;
  Counter done;
  std::weak_ptr<Queue> watch = queue;
  queue->Async([&, self = queue]() mutable {
    gate.Wait();
    self.reset();  // the last reference: the queue is destroyed on its own thread
    done.Add();
  });
  queue.reset();
  gate.Signal();
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_TRUE(watch.expired());
}

// The last reference to a queue may go inside a block a Sync caller runs (the Sync block itself, or a
// waiting block the caller runs for the queue) while another block of the queue still waits: the
// queue's thread finishes that block on its own, and neither the caller nor the thread waits for the
// other. Bounded: a hang aborts the test.
TEST(SerialQueueConcurrency, LastReferenceDroppedInsideASyncCallerWithABlockStillWaiting) {
  // Idle: the caller takes the queue over at once. Busy: the queue's thread hands it over.
  for (const bool busy : {false, true}) {
    auto queue = Queue::CreateSerial("com.test.sync-last");
    std::weak_ptr<Queue> watch = queue;
    auto follow = std::make_shared<Counter>();
    Counter returned;
    Queue* raw = queue.get();
    if (busy) queue->Async([] {});
    std::thread caller([&, self = std::move(queue)]() mutable {
      raw->Sync([&] {
        self->Async([follow] { follow->Add(); });
        self.reset();  // the last reference, with the block above still waiting
      });
      returned.Add();
    });
    if (!returned.WaitFor(1) || !follow->WaitFor(1)) {
      std::fprintf(stderr, "a Sync caller that dropped the queue's last reference hung (busy %d)\n", busy ? 1 : 0);
      std::abort();
    }
    caller.join();
    EXPECT_TRUE(watch.expired());
  }
}

TEST(SerialQueueDeathTest, SyncOntoTheCurrentQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = Queue::CreateSerial("com.test.self-sync");
        queue->Sync([&] { queue->Sync([] {}); });
      },
      "Sync onto serial queue \"com.test.self-sync\" from a block already running on it");
  EXPECT_DEATH(
      {
        auto a = Queue::CreateSerial("com.test.a");
        auto b = Queue::CreateSerial("com.test.b");
        Platform::Dispatch::Semaphore done;
        a->Async([&] {
          b->Sync([&] { a->Sync([] {}); });
          done.Signal();
        });
        done.Wait();
      },
      "Sync onto serial queue \"com.test.a\"");
}

}  // namespace

// Dispatch of thrown events: programs, filters, targets, ordering of nested throws, queues and the
// ownership of every event reference (the fixture checks that every test event is released once).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"
#include "Source/Core/Sync/ThreadHolds.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace BusTest;
using Log = std::vector<std::string>;

constexpr std::uint32_t kTypeA = 0x10800201;
constexpr std::uint32_t kTypeB = 0x10800202;
constexpr std::uint32_t kTypeC = 0x10800203;
constexpr std::uint32_t kTypeUnrouted = 0x10800209;

class EventBusDispatch : public BusFixture {};

TEST_F(EventBusDispatch, AnEventNobodyNeedsIsReleasedAtOnceAndReachesNoFilter) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypeA, {0}}, {kTypeB, {}}})), STATUS_SUCCESS);
  for (std::uint32_t type : {kTypeB, kTypeUnrouted}) {
    bus_->QVThrow(TestEvent::Make(type));
    bus_->QVThrowImmediate(TestEvent::Make(type));
    EXPECT_EQ(TestEvent::live.load(), 0);
  }
  bus_->QVThrowImmediate(TestEvent::Make(0));  // type 0 is refused
  EXPECT_EQ(TestEvent::live.load(), 0);
  EXPECT_EQ(probe_.filterCalls[0].load(), 0);
  EXPECT_TRUE(probe_.Log().empty());
  EXPECT_FALSE(bus_->InQVThrowContext());
}

TEST_F(EventBusDispatch, EachTargetOnceAndEachFilterOncePerEvent) {
  // Step 0 delivers targets 0 and 1; step 1 (same filter) delivers 1 again and 2; the route runs both.
  TestConfig c = Simple(3, {{0, {Op(1, 0), Op(1, 1)}, {}}, {0, {Op(1, 1), Op(1, 2)}, {}}}, {{kTypeA, {0, 1}}});
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  bus_->QVThrow(TestEvent::Make(kTypeA, 7));
  EXPECT_EQ(probe_.Log(), (Log{"R0:7", "R1:7", "R2:7"}));
  EXPECT_EQ(probe_.filterCalls[0].load(), 1);
  bus_->QVThrow(TestEvent::Make(kTypeA, 8));  // a new event starts with clear bitmaps
  EXPECT_EQ(probe_.Log().size(), 6u);
  EXPECT_EQ(probe_.filterCalls[0].load(), 2);
}

TEST_F(EventBusDispatch, FilterResultChoosesTheListAndNestedStepsReturnToTheirParent) {
  // Step 0 (F0): true -> [R0, run step 1, R3]; false -> [R2].
  // Step 1 (F1): true -> [R1]; false -> [R2].
  TestConfig c =
      Simple(4, {{0, {Op(1, 0), Op(3, 1), Op(1, 3)}, {Op(1, 2)}}, {1, {Op(1, 1)}, {Op(1, 2)}}}, {{kTypeA, {0}}});
  c.filters.push_back({kF1, {}, {}});
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  const struct {
    bool f0, f1;
    Log expected;
  } cases[] = {
      {true, true, {"R0:1", "R1:1", "R3:1"}},
      {true, false, {"R0:1", "R2:1", "R3:1"}},
      {false, true, {"R2:1"}},
  };
  for (const auto& k : cases) {
    probe_.log.clear();
    probe_.filterAnswer[0] = k.f0;
    probe_.filterAnswer[1] = k.f1;
    bus_->QVThrowImmediate(TestEvent::Make(kTypeA, 1));
    EXPECT_EQ(probe_.Log(), k.expected) << k.f0 << k.f1;
  }
}

// Descriptions that validation refuses can still reach the bus (changed after validation): a target or a
// step beyond the tables, an entry of an unknown kind. Such entries do nothing, a program ends at its
// first missing step, and a cycle after a missing step is still refused.
class EventBusDispatchMissing : public EventBusDispatch {
 protected:
  // Step 0: deliver and queue target 2, run step 2, a placeholder, deliver target 0. Step 1 delivers
  // target 1, step 2 target 2. Type A runs steps 0, 2, 1; type B only step 2; type C steps 1 and 2.
  static TestConfig Config(std::vector<Route> routes = {{kTypeA, {0, 2, 1}}, {kTypeB, {2}}, {kTypeC, {1, 2}}}) {
    return Simple(
        3, {{0, {Op(1, 2), Op(2, 2), Op(3, 2), Op(0, 0), Op(1, 0)}, {}}, {0, {Op(1, 1)}, {}}, {0, {Op(1, 2)}, {}}},
        std::move(routes));
  }
  // Instruction `i` of the true list of step `step`, in the relocated blob.
  static std::uint8_t* Instruction(std::uint8_t* root, int step, int i) {
    using namespace ConfigurationManager;
    auto link = [](const std::uint8_t* at) { return ReadField<std::uint8_t*>(at, 0); };
    return link(link(root + kRootPrograms) + step * kProgramEntrySize + 6) + i * 4;
  }
  // Target 2 and step 2 no longer exist; the placeholder becomes an entry of an unknown kind.
  static void Shrink(std::uint8_t* root) {
    using namespace ConfigurationManager;
    const std::uint16_t two = 2;
    std::memcpy(root + kRootSlotCount, &two, 2);
    std::memcpy(root + kRootProgramCount, &two, 2);
    const std::uint32_t unknown = Op(7, 0);
    std::memcpy(Instruction(root, 0, 3), &unknown, 4);
  }
};

TEST_F(EventBusDispatchMissing, EntriesNamingNothingDoNothingAndAMissingProgramStepEndsTheEvent) {
  ASSERT_EQ(Build(BuildBlob(Config()), &Shrink), STATUS_SUCCESS);
  ASSERT_EQ(bus_->ReceiverCount(), 3u);  // R2 lives, but no target names it any more
  const struct {
    std::uint32_t type;
    Log expected;
  } cases[] = {
      {kTypeA, {"R0:1"}},
      {kTypeB, {}},
      {kTypeC, {"R1:1"}},
  };
  for (bool immediate : {false, true}) {
    for (const auto& k : cases) {
      probe_.log.clear();
      // A route that names a step is needed, even when the step is missing.
      EXPECT_EQ(bus_->IsEventNeeded(k.type), STATUS_QV_EVENT_NEEDED) << std::hex << k.type;
      if (immediate) {
        bus_->QVThrowImmediate(TestEvent::Make(k.type, 1));
      } else {
        bus_->QVThrow(TestEvent::Make(k.type, 1));
      }
      EXPECT_EQ(probe_.Log(), k.expected) << std::hex << k.type;
      EXPECT_EQ(TestEvent::live.load(), 0);
    }
  }
  EXPECT_EQ(TestEvent::marshals.load(), 0);  // nothing was queued
}

TEST_F(EventBusDispatchMissing, ACycleAfterAMissingProgramStepIsStillRefused) {
  // Step 1, which the only route reaches after the missing step 2, now runs itself.
  const auto cycle = [](std::uint8_t* root) {
    Shrink(root);
    const std::uint32_t self = Op(3, 1);
    std::memcpy(Instruction(root, 1, 0), &self, 4);
  };
  EXPECT_EQ(Build(BuildBlob(Config({{kTypeA, {0, 2, 1}}})), cycle), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(bus_->IsDispatching());
}

TEST_F(EventBusDispatch, ParametersReachBothReceiverInterfaces) {
  TestConfig c = Simple(1, {{0, {Op(1, 0), Op(1, 1)}, {}}}, {{kTypeA, {0}}});
  c.receivers.push_back({kROld, {}, {}});
  c.slots = {{0, 0x1'0000'0005ull}, {1, 0x1'0000'0005ull}};
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  bus_->QVThrow(TestEvent::Make(kTypeA, 2));
  EXPECT_EQ(probe_.Log(), (Log{"R0:2/4294967301", "R9:2/5"}));
}

TEST_F(EventBusDispatch, AStopEndsTheEventButItsQueuedTargetsStillRun) {
  // Step 0: queue R0, stop, deliver R1 (never reached); step 1 is never run.
  TestConfig c = Simple(3, {{0, {Op(2, 0), Op(0, 0), Op(1, 1)}, {}}, {0, {Op(1, 2)}, {}}}, {{kTypeA, {0, 1}}});
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  bus_->QVThrow(TestEvent::Make(kTypeA, 3));
  EXPECT_EQ(probe_.WaitFor(1), (Log{"R0:3"}));
  EXPECT_EQ(TestEvent::marshals.load(), 1);
}

TEST_F(EventBusDispatch, QueuedTargetsOfOneEventRunInOrderOnOneWorker) {
  TestConfig c = Simple(3, {{0, {Op(2, 0), Op(2, 1), Op(2, 2)}, {}}}, {{kTypeA, {0}}});
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  std::mutex m;
  std::vector<std::thread::id> threads;
  probe_.onDeliver = [&](int, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    {
      std::lock_guard<std::mutex> g(m);
      threads.push_back(std::this_thread::get_id());
    }
    probe_.Add("seen");
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 4));
  EXPECT_EQ(probe_.WaitFor(6), (Log{"R0:4", "seen", "R1:4", "seen", "R2:4", "seen"}));
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(TestEvent::marshals.load(), 1);  // marshalled once, before the first queued target
}

TEST_F(EventBusDispatch, ASynchronousDeliveryCopiesNothing) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  bus_->QVThrowImmediate(TestEvent::Make(kTypeA));
  EXPECT_EQ(TestEvent::marshals.load(), 0);
}

TEST_F(EventBusDispatch, AFailedMarshalSkipsTheQueuedTarget) {
  ASSERT_EQ(Build(Simple(2, {{0, {Op(2, 0), Op(1, 1)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  TestEvent::failMarshal = true;
  bus_->QVThrow(TestEvent::Make(kTypeA, 5));
  EXPECT_EQ(probe_.Log(), (Log{"R1:5"}));
}

TEST_F(EventBusDispatch, AThrowFromAnyCalloutRunsThereAndTheEventResumesWhereItStopped) {
  // A: step 0 (F0) true -> [R0, run step 1, R3]; step 1 (F1) true -> [R1, R2], false -> []; then
  // step 2 (F0 again, answered from the first evaluation) -> [R2], delivered once. B: step 3 (F0)
  // -> [R3]. One callout of A throws B; B runs right after that callout returns, and A goes on from
  // the entry after it, in the nested list or back in its parent's.
  TestConfig c = Simple(4,
                        {{0, {Op(1, 0), Op(3, 1), Op(1, 3)}, {}},
                         {1, {Op(1, 1), Op(1, 2)}, {}},
                         {0, {Op(1, 2)}, {}},
                         {0, {Op(1, 3)}, {}}},
                        {{kTypeA, {0, 2}}, {kTypeB, {3}}});
  c.filters.push_back({kF1, {}, {}});
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  enum Where { kInF1, kInR1, kInR2 };
  const struct {
    Where where;
    bool f1;
    Log expected;
  } cases[] = {
      {kInF1, true, {"R0:10", "R3:20", "R1:10", "R2:10", "R3:10"}},
      // F1's list is empty: straight back to the parent; R2, not reached in step 1, gets it in step 2.
      {kInF1, false, {"R0:10", "R3:20", "R3:10", "R2:10"}},
      {kInR1, true, {"R0:10", "R1:10", "R3:20", "R2:10", "R3:10"}},
      {kInR2, true, {"R0:10", "R1:10", "R2:10", "R3:20", "R3:10"}},  // last nested entry
  };
  for (const auto& k : cases) {
    probe_.log.clear();
    probe_.filterCalls[0] = 0;
    probe_.filterAnswer[1] = k.f1;
    auto throwB = [](_EVENTBUS_CONTEXT* context, IEvent* event) {
      if (TestEvent::TagOf(event) == 10) context->Bus->QVThrow(TestEvent::Make(kTypeB, 20));
    };
    probe_.onFilter = [&](int filter, _EVENTBUS_CONTEXT* context, IEvent* event) {
      if (k.where == kInF1 && filter == 1) throwB(context, event);
    };
    probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
      if ((k.where == kInR1 && receiver == 1) || (k.where == kInR2 && receiver == 2)) throwB(context, event);
    };
    bus_->QVThrow(TestEvent::Make(kTypeA, 10));
    EXPECT_EQ(probe_.Log(), k.expected) << k.where << k.f1;
    EXPECT_EQ(probe_.filterCalls[0].load(), 2) << k.where << k.f1;  // once for A, once for B
    EXPECT_EQ(TestEvent::live.load(), 0);
  }
  probe_.onFilter = nullptr;
  probe_.onDeliver = nullptr;
}

// A: R0 (sync) throws B, then R1 (sync). B: R2 (sync).
TestConfig NestedConfig() {
  return Simple(3, {{0, {Op(1, 0), Op(1, 1)}, {}}, {0, {Op(1, 2)}, {}}}, {{kTypeA, {0}}, {kTypeB, {1}}});
}

TEST_F(EventBusDispatch, AThrowFromASynchronousReceiverRunsAfterItReturns) {
  ASSERT_EQ(Build(NestedConfig()), STATUS_SUCCESS);
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent*, std::uint64_t) {
    if (receiver != 0) return;
    EXPECT_TRUE(context->Bus->InQVThrowContext());
    context->Bus->QVThrow(TestEvent::Make(kTypeB, 20));
    context->Bus->QVThrow(TestEvent::Make(kTypeB, 21));
    probe_.Add("R0 returns");
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 10));
  EXPECT_EQ(probe_.Log(), (Log{"R0:10", "R0 returns", "R2:20", "R2:21", "R1:10"}));
  EXPECT_EQ(TestEvent::marshals.load(), 2);  // events thrown inside a dispatch are made self-contained
  EXPECT_FALSE(bus_->InQVThrowContext());
}

TEST_F(EventBusDispatch, AnImmediateThrowFromAReceiverRunsBeforeItReturns) {
  ASSERT_EQ(Build(NestedConfig()), STATUS_SUCCESS);
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent*, std::uint64_t) {
    if (receiver != 0) return;
    context->Bus->QVThrowImmediate(TestEvent::Make(kTypeB, 20));
    probe_.Add("R0 returns");
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 10));
  EXPECT_EQ(probe_.Log(), (Log{"R0:10", "R2:20", "R0 returns", "R1:10"}));
}

TEST_F(EventBusDispatch, NestedThrowsRunTheirOwnChildrenFirst) {
  // A's R0 throws B and C; B's R2 throws C'. Order: B, its child C', then C, then A's R1.
  TestConfig c = Simple(4, {{0, {Op(1, 0), Op(1, 1)}, {}}, {0, {Op(1, 2)}, {}}, {0, {Op(1, 3)}, {}}},
                        {{kTypeA, {0}}, {kTypeB, {1}}, {kTypeC, {2}}});
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent*, std::uint64_t) {
    if (receiver == 0) {
      context->Bus->QVThrow(TestEvent::Make(kTypeB, 20));
      context->Bus->QVThrow(TestEvent::Make(kTypeC, 30));
    } else if (receiver == 2) {
      context->Bus->QVThrow(TestEvent::Make(kTypeC, 31));
    }
  };
  bus_->QVThrowImmediate(TestEvent::Make(kTypeA, 10));
  EXPECT_EQ(probe_.Log(), (Log{"R0:10", "R2:20", "R3:31", "R3:30", "R1:10"}));
}

TEST_F(EventBusDispatch, AThrowFromAWorkerThreadRunsAtOnce) {
  // A is queued to R0; R0 throws B, delivered synchronously to R1 before QVThrow returns.
  TestConfig c = Simple(2, {{0, {Op(2, 0)}, {}}, {0, {Op(1, 1)}, {}}}, {{kTypeA, {0}}, {kTypeB, {1}}});
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent*, std::uint64_t) {
    if (receiver != 0) return;
    EXPECT_FALSE(context->Bus->InQVThrowContext());
    context->Bus->QVThrow(TestEvent::Make(kTypeB, 20));
    probe_.Add("R0 returns");
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 10));
  EXPECT_EQ(probe_.WaitFor(3), (Log{"R0:10", "R1:20", "R0 returns"}));
}

TEST_F(EventBusDispatch, AsynchronousThrowsCheckTheQueueAndTheType) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  const struct {
    std::uint32_t type;
    std::uint16_t queue;
    NTSTATUS status;
  } cases[] = {{kTypeA, 2, STATUS_INVALID_PARAMETER},
               {kTypeA, 0xFFFF, STATUS_INVALID_PARAMETER},
               {0, 0, STATUS_QV_EVENT_TYPE_ZERO}};
  for (const auto& k : cases) {
    EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(k.type), k.queue), k.status);
    EXPECT_EQ(TestEvent::live.load(), 0);  // released on every failure
  }
  TestEvent::failMarshal = true;
  EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA), 0), STATUS_INSUFFICIENT_RESOURCES);
  TestEvent::failMarshal = false;
  EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 1), 0), STATUS_SUCCESS);
  EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 2), 1), STATUS_SUCCESS);
  auto log = probe_.WaitFor(2);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"R0:1", "R0:2"}));
}

TEST_F(EventBusDispatch, EventsOfOneAsynchronousQueueRunInOrder) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  Log expected;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, i), 1), STATUS_SUCCESS);
    expected.push_back("R0:" + std::to_string(i));
  }
  EXPECT_EQ(probe_.WaitFor(50), expected);
}

TEST_F(EventBusDispatch, DestroyingTheBusReleasesQueuedEventsUndelivered) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  // The asynchronous queue's one thread is held in the first delivery until finalization has begun;
  // the events queued behind it are then released without delivery.
  std::atomic<bool> held{false};
  probe_.onDeliver = [&](int, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    held = true;
    while (bus_->IsDispatching()) std::this_thread::yield();
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, i), 0), STATUS_SUCCESS);
  while (!held) std::this_thread::yield();
  DestroyBus();
  EXPECT_EQ(probe_.Log(), (Log{"R0:0"}));
  EXPECT_EQ(TestEvent::live.load(), 0);
}

TEST_F(EventBusDispatch, AStoppingBusTakesNoNewThrowsButDeliversWhatItHasTaken) {
  // R0 is queued; its first delivery is held until the stop, with a second event queued behind it.
  ASSERT_EQ(Build(Simple(1, {{0, {Op(2, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  // Shared with the receiver: the held worker may still be leaving Hold() after the test body ends.
  auto gatePtr = std::make_shared<DeliveryGate>();
  DeliveryGate& gate = *gatePtr;
  probe_.onDeliver = [gatePtr](int, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
    if (TestEvent::TagOf(event) == 1) gatePtr->Hold();
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 1));
  gate.WaitHeld();
  ASSERT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 2), 0), STATUS_SUCCESS);

  // Once stopping, nothing new is taken: each would hold the bus up while its owner waits for it.
  bus_->PrepareToFinalize();
  EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 3), 1), STATUS_UNSUCCESSFUL);
  bus_->QVThrow(TestEvent::Make(kTypeA, 4));
  bus_->QVThrowImmediate(TestEvent::Make(kTypeA, 5));
  EXPECT_LE(TestEvent::live.load(), 2) << "refused events are released at once";

  // What was taken before is still delivered.
  gate.Open();
  auto log = probe_.WaitFor(2);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"R0:1", "R0:2"}));
}

TEST_F(EventBusDispatch, AThrowThatMayBeRefusedGivesTheEventBackOnlyWhenTheBusIsRetiring) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  EXPECT_TRUE(bus_->QVThrowUnlessRetiring(TestEvent::Make(kTypeA, 1)));
  EXPECT_EQ(probe_.Log(), (Log{"R0:1"}));

  bus_->PrepareToFinalize();
  IEvent* refused = TestEvent::Make(kTypeA, 2);
  const int liveBefore = TestEvent::live.load();
  EXPECT_FALSE(bus_->QVThrowUnlessRetiring(refused));
  EXPECT_EQ(TestEvent::live.load(), liveBefore) << "the caller still holds the refused event";
  refused->Release();
  EXPECT_EQ(TestEvent::live.load(), liveBefore - 1);
  EXPECT_EQ(probe_.Log(), (Log{"R0:1"}));
}

TEST_F(EventBusDispatch, NestedStepsDeeperThanTheStoredDepthAreSafe) {
  // A chain of steps each running the next: the cursor stack is sized from the nesting, not from the
  // route's stored word (which the blob writer sets to 1).
  std::vector<Program> programs;
  for (int k = 0; k < 6; ++k) programs.push_back({0, {Op(3, static_cast<std::uint16_t>(k + 1))}, {}});
  programs.push_back({0, {Op(1, 0)}, {}});
  ASSERT_EQ(Build(Simple(1, programs, {{kTypeA, {0}}})), STATUS_SUCCESS);
  bus_->QVThrow(TestEvent::Make(kTypeA, 6));
  EXPECT_EQ(probe_.Log(), (Log{"R0:6"}));
  EXPECT_EQ(probe_.filterCalls[0].load(), 1);
}

// Many threads throw events whose receivers are queued and synchronous, and whose synchronous
// receivers throw further events; every delivery happens once and every reference is released.
class EventBusDispatchConcurrency : public BusFixture {
 protected:
  // Called from a receiver whose dispatch is under way: waits until finalization has begun, then gives
  // it time to (wrongly) release the components under this dispatch, and tells how many are alive.
  // Nothing signals that finalization correctly waits instead, so that second wait is bounded.
  int AliveOnceFinalizationHasBegun(int alive) {
    while (bus_->IsDispatching()) std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (probe_.receiversAlive == alive && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return probe_.receiversAlive.load();
  }
};

// A receiver that waits for a serial queue (Sync) while a block of that queue is still waiting: the
// block runs outside the receiver's dispatch, as it would on the queue's own thread, so its throw is
// delivered before QVThrow returns instead of joining the receiver's dispatch.
TEST_F(EventBusDispatchConcurrency, ABlockASynchronousReceiverWaitsForThrowsOutsideItsDispatch) {
  ASSERT_EQ(Build(NestedConfig()), STATUS_SUCCESS);
  auto queue = Platform::Dispatch::Queue::CreateSerial("com.test.bus-sync");
  std::atomic<int> deliveredB{0};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    if (receiver == 0) queue->Sync([] {});
    if (receiver == 2) deliveredB.fetch_add(1);
  };
  std::atomic<int> wrong{0};
  for (int round = 0; round < 300; ++round) {
    queue->Async([&] {
      if (bus_->InQVThrowContext()) wrong.fetch_add(1);
      const int before = deliveredB.load();
      bus_->QVThrow(TestEvent::Make(kTypeB, 20));
      if (deliveredB.load() != before + 1) wrong.fetch_add(1);  // R2 got it at once
    });
    bus_->QVThrow(TestEvent::Make(kTypeA, 10));  // R0 waits for the block above
  }
  queue->Sync([] {});
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(EventBusDispatchConcurrency, ManyThrowersAndQueuedReceivers) {
  TestConfig c = Simple(4, {{0, {Op(1, 0), Op(2, 1), Op(2, 2)}, {}}, {0, {Op(2, 3), Op(1, 3)}, {}}},
                        {{kTypeA, {0}}, {kTypeB, {1}}});
  // Every delivery is counted below: the supply of entries has room for all of them at once.
  const ScopedQueueEntryLimit roomForAll(1u << 20);
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  std::atomic<int> delivered[4] = {};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent*, std::uint64_t) {
    ++delivered[receiver];
    if (receiver == 0) context->Bus->QVThrow(TestEvent::Make(kTypeB));
    if (receiver == 1) context->Bus->QVThrow(TestEvent::Make(kTypeB));  // from a worker: runs at once
  };
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> throwers;
  for (int t = 0; t < kThreads; ++t) {
    throwers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 0) {
          EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA), static_cast<std::uint16_t>(t % 2)),
                    STATUS_SUCCESS);
        } else {
          bus_->QVThrow(TestEvent::Make(kTypeA));
        }
      }
    });
  }
  for (auto& t : throwers) t.join();
  constexpr int kEvents = kThreads * kEach;
  // Every A reaches R0, R1, R2; every A throws two Bs, each reaching R3 once (queued target first).
  probe_.WaitFor(static_cast<std::size_t>(kEvents) * 3 + kEvents * 2 * 1);
  DestroyBus();
  EXPECT_EQ(delivered[0].load(), kEvents);
  EXPECT_EQ(delivered[1].load(), kEvents);
  EXPECT_EQ(delivered[2].load(), kEvents);
  EXPECT_EQ(delivered[3].load(), kEvents * 2);
}

// Queue entries hold no reference on their receiver: the bus's own records keep the receivers until
// finalization has joined the workers. Deliveries still under way, and the rest of a chain whose first
// delivery was held while finalization began, find every receiver alive.
TEST_F(EventBusDispatchConcurrency, QueuedDeliveriesUnderWayWhenFinalizationBeginsFindTheirReceiversAlive) {
  // A: queue R0, then R1 (one item, both on the same worker, in that order).
  ASSERT_EQ(Build(Simple(2, {{0, {Op(2, 0), Op(2, 1)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  std::atomic<bool> held{false};
  std::atomic<int> fewestAlive{2}, aliveAfterHeld{-1};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
    const int alive = probe_.receiversAlive.load();
    int fewest = fewestAlive.load();
    while (alive < fewest && !fewestAlive.compare_exchange_weak(fewest, alive)) {
    }
    if (TestEvent::TagOf(event) != 0) return;
    if (receiver == 0) {
      held = true;
      EXPECT_EQ(AliveOnceFinalizationHasBegun(2), 2);
    } else {
      aliveAfterHeld = alive;  // R1 of the held chain, delivered once finalization has begun
    }
  };
  for (int i = 0; i < 40; ++i) bus_->QVThrow(TestEvent::Make(kTypeA, i));
  while (!held) std::this_thread::yield();
  DestroyBus();
  EXPECT_EQ(aliveAfterHeld.load(), 2);
  EXPECT_EQ(fewestAlive.load(), 2);
  EXPECT_EQ(probe_.receiversAlive.load(), 0);
}

TEST_F(EventBusDispatchConcurrency, FinalizedFromItsOwnReceiverItStillWaitsForOtherThreads) {
  // Thread B's synchronous dispatch of B (R1, then R2) is held in R1 until finalization has begun.
  // Meanwhile thread A's receiver R0 finalizes the bus from inside A's own dispatch: A cannot wait for
  // its own throw, but must still wait for B's before it releases the components under it.
  ASSERT_EQ(Build(Simple(3, {{0, {Op(1, 0)}, {}}, {0, {Op(1, 1)}, {}}, {0, {Op(1, 2)}, {}}},
                         {{kTypeA, {0}}, {kTypeB, {1, 2}}})),
            STATUS_SUCCESS);
  std::atomic<bool> heldB{false}, finalized{false};
  std::atomic<int> aliveInDispatch{-1};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    if (receiver == 0) {
      bus_->PrepareToFinalize();
      bus_->Finalize();
      finalized = true;
      return;
    }
    if (receiver != 1) return;
    heldB = true;
    aliveInDispatch = AliveOnceFinalizationHasBegun(3);
  };
  IEventBus* bus = busInterface_;
  std::thread b([bus] { bus->QVThrowImmediate(TestEvent::Make(kTypeB, 2)); });
  while (!heldB) std::this_thread::yield();
  std::thread a([bus] { bus->QVThrowImmediate(TestEvent::Make(kTypeA, 1)); });
  a.join();
  b.join();
  EXPECT_TRUE(finalized.load());
  EXPECT_EQ(aliveInDispatch.load(), 3);
  EXPECT_EQ(probe_.Log(), (Log{"R1:2", "R0:1", "R2:2"}));
  EXPECT_EQ(probe_.receiversAlive.load(), 0);
}

// The throwing thread holds the bus up in a slot of its own, or, when its slots are all taken (a deep
// chain of buses), in the bus's rundown: finalization waits out either (parameter: slots all taken).
class EventBusHoldConcurrency : public EventBusDispatchConcurrency, public ::testing::WithParamInterface<bool> {};

TEST_P(EventBusHoldConcurrency, FinalizationWaitsForADispatchUnderWayOnAnotherThread) {
  // A synchronous dispatch is held in R0 until finalization has begun; its next step (R1) still reads
  // the tables and components, so finalization must not release them until the dispatch has returned.
  ASSERT_EQ(Build(Simple(2, {{0, {Op(1, 0)}, {}}, {0, {Op(1, 1)}, {}}}, {{kTypeA, {0, 1}}})), STATUS_SUCCESS);
  std::atomic<bool> held{false};
  std::atomic<int> aliveInDispatch{-1};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    if (receiver != 0) return;
    held = true;
    aliveInDispatch = AliveOnceFinalizationHasBegun(2);
  };
  IEventBus* bus = busInterface_;
  std::thread thrower([bus, slotsTaken = GetParam()] {
    int others[QvThreadHolds::kSlotsPerThread];
    int taken = 0;
    while (slotsTaken && taken < QvThreadHolds::kSlotsPerThread &&
           QvThreadHolds::Publish(&others[taken]) != QvThreadHolds::kNoSlot) {
      ++taken;
    }
    bus->QVThrowImmediate(TestEvent::Make(kTypeA, 1));
    while (taken > 0) QvThreadHolds::Withdraw(--taken);
  });
  while (!held) std::this_thread::yield();
  DestroyBus();
  thrower.join();
  EXPECT_EQ(aliveInDispatch.load(), 2);
  EXPECT_EQ(probe_.Log(), (Log{"R0:1", "R1:1"}));
  EXPECT_EQ(TestEvent::live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(OwnSlotOrRundown, EventBusHoldConcurrency, ::testing::Bool());

// The bus's supply of queue entries is bounded: receivers slower than their throwers hold at most the
// bound in queued work, and every delivery beyond it is skipped and counted.
struct Flood {
  int targets;  // queued targets of each event: R0, then R1
  std::uint32_t limit;
  int events;
};

class EventBusSupplyConcurrency : public EventBusDispatchConcurrency, public ::testing::WithParamInterface<Flood> {
 protected:
  const ScopedQueueEntryLimit limit_{GetParam().limit};
};

TEST_P(EventBusSupplyConcurrency, AFloodToAHeldReceiverQueuesUpToTheBoundAndCountsEverySkippedDelivery) {
  const Flood flood = GetParam();
  std::vector<std::uint32_t> queued;
  for (int t = 0; t < flood.targets; ++t) queued.push_back(Op(2, static_cast<std::uint16_t>(t)));
  ASSERT_EQ(Build(Simple(flood.targets, {{0, queued, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  // Every delivery waits for the gate: nothing queued is given back until the test opens it.
  auto gate = std::make_shared<DeliveryGate>();
  probe_.onDeliver = [gate](int, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) { gate->Hold(); };

  const std::uint64_t skippedBefore = EventBus::EventBus::SkippedDeliveriesOfAllBuses();
  const auto wanted = static_cast<std::uint32_t>(flood.targets * flood.events);
  Log expected;
  for (int round = 0; round < 2; ++round) {
    // The entries go to the first targets in throw order, until the supply is out.
    std::uint32_t supply = flood.limit;
    for (int i = 0; i < flood.events; ++i) {
      const int tag = round * 100 + i;
      bus_->QVThrow(TestEvent::Make(kTypeA, tag));
      for (int t = 0; t < flood.targets && supply > 0; ++t, --supply) {
        expected.push_back("R" + std::to_string(t) + ":" + std::to_string(tag));
      }
    }
    // Exact, whatever the workers took meanwhile: an entry is given back only once its delivery returns.
    EXPECT_EQ(bus_->QueuedEntries(), flood.limit);
    EXPECT_EQ(bus_->SkippedDeliveries(), (round + 1) * (wanted - flood.limit));
    EXPECT_EQ(EventBus::EventBus::SkippedDeliveriesOfAllBuses() - skippedBefore, bus_->SkippedDeliveries());

    // What was queued is delivered, and each entry given back restores the supply for the next round.
    gate->Open();
    auto log = probe_.WaitFor(expected.size());
    ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->QueuedEntries() == 0; }));
    std::sort(log.begin(), log.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log, expected);
    gate->Close();
  }
  EXPECT_EQ(TestEvent::live.load(), 0) << "every skipped event was released";
}

INSTANTIATE_TEST_SUITE_P(OneOrTwoTargets, EventBusSupplyConcurrency,
                         ::testing::Values(Flood{1, 8, 20}, Flood{2, 5, 6}, Flood{2, 4, 2}));

TEST_F(EventBusDispatchConcurrency, AnAsynchronousThrowIsRefusedAtTheBoundAndTheSupplyComesBack) {
  const ScopedQueueEntryLimit limit(4);
  // A: R0 at once (on the asynchronous queue's thread, which holds no entry while it delivers);
  // B: R1 queued to the main queue, from the same supply.
  ASSERT_EQ(Build(Simple(2, {{0, {Op(1, 0)}, {}}, {0, {Op(2, 1)}, {}}}, {{kTypeA, {0}}, {kTypeB, {1}}})),
            STATUS_SUCCESS);
  auto gate = std::make_shared<DeliveryGate>();
  probe_.onDeliver = [gate](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    if (receiver == 0) gate->Hold();
  };
  ASSERT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 0), 0), STATUS_SUCCESS);
  gate->WaitHeld();
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, i), 0), STATUS_SUCCESS);
  EXPECT_EQ(bus_->QueuedEntries(), 4u);

  // The supply is out, for both asynchronous queues and the main queue.
  EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 5), 0), NTSTATUS(0xC000009A));
  EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 6), 1), NTSTATUS(0xC000009A));
  bus_->QVThrow(TestEvent::Make(kTypeB, 7));
  EXPECT_EQ(bus_->SkippedDeliveries(), 3u);
  EXPECT_EQ(TestEvent::live.load(), 5) << "the refused events were released";

  gate->Open();
  probe_.WaitFor(5);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->QueuedEntries() == 0; }));
  EXPECT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 8), 1), STATUS_SUCCESS);
  bus_->QVThrow(TestEvent::Make(kTypeB, 9));
  auto log = probe_.WaitFor(7);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"R0:0", "R0:1", "R0:2", "R0:3", "R0:4", "R0:8", "R1:9"}));
  EXPECT_EQ(bus_->SkippedDeliveries(), 3u);
}

// Free-running throwers against a small supply, synchronous throws (two queued targets each) and
// asynchronous ones (their one target called at once on the queue's thread) mixed: every target is
// either delivered or counted skipped, never both, never neither, and the supply is whole afterwards.
TEST_F(EventBusDispatchConcurrency, UnderAFloodEveryTargetIsDeliveredOrCountedSkipped) {
  const ScopedQueueEntryLimit limit(3);
  ASSERT_EQ(Build(Simple(3, {{0, {Op(2, 0), Op(2, 1)}, {}}, {0, {Op(1, 2)}, {}}}, {{kTypeA, {0}}, {kTypeB, {1}}})),
            STATUS_SUCCESS);
  std::atomic<int> delivered{0};
  probe_.onDeliver = [&](int, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    std::this_thread::yield();  // slower than the throwers
    delivered.fetch_add(1);
  };
  const std::uint64_t skippedBefore = EventBus::EventBus::SkippedDeliveriesOfAllBuses();
  constexpr int kThreads = 4, kEach = 400;
  std::atomic<int> refused{0};
  std::vector<std::thread> throwers;
  for (int t = 0; t < kThreads; ++t) {
    throwers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          bus_->QVThrow(TestEvent::Make(kTypeA, i));
        } else if (bus_->QVAsyncEventThrow(TestEvent::Make(kTypeB, i), static_cast<std::uint16_t>(t % 2)) !=
                   STATUS_SUCCESS) {
          refused.fetch_add(1);
        }
      }
    });
  }
  for (auto& thrower : throwers) thrower.join();
  constexpr std::uint64_t kTargets = kThreads * (kEach / 2) * 2 + kThreads * (kEach / 2);
  ASSERT_TRUE(TestSupport::Eventually(
      [&] { return bus_->QueuedEntries() == 0 && delivered.load() + bus_->SkippedDeliveries() >= kTargets; }));
  EXPECT_GT(bus_->SkippedDeliveries(), 0u) << "the supply was never out: the flood proves nothing";
  EXPECT_EQ(delivered.load() + bus_->SkippedDeliveries(), kTargets);
  EXPECT_EQ(EventBus::EventBus::SkippedDeliveriesOfAllBuses() - skippedBefore, bus_->SkippedDeliveries());
  EXPECT_LE(static_cast<std::uint64_t>(refused.load()), bus_->SkippedDeliveries());
  DestroyBus();
  EXPECT_EQ(TestEvent::live.load(), 0);
}

}  // namespace

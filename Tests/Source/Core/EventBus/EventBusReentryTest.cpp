// Filters and receivers that re-enter the bus: deep nesting of immediate and deferred throws, a bus
// finalized from one of its own callouts, and buses whose contexts lie in the thrower's frame or in
// the context pool. The fixture checks that every event reference is released once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/EventBus/ThrowContext.h"
#include "Source/Core/Events/Event.h"
#include "Source/Core/Sync/ThreadHolds.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Source/Core/TestDeadline.h"

namespace {

using namespace BusTest;
using Log = std::vector<std::string>;

constexpr std::uint32_t kTypeA = 0x10800301;
constexpr std::uint32_t kTypeB = 0x10800302;

// Program steps 0 .. `chain`-1 each open the next; the last one runs `last`.
std::vector<Program> Chain(int chain, Program last) {
  std::vector<Program> programs;
  for (int k = 0; k < chain; ++k) programs.push_back({0, {Op(3, static_cast<std::uint16_t>(k + 1))}, {}});
  programs.push_back(std::move(last));
  return programs;
}

// With this many dispatch targets the delivered bitmap no longer lets a context fit in the thrower's
// frame: its block comes from the pool.
constexpr int kPooledTargets = 5000;
static_assert(sizeof(EventBus::ThrowContext) + kPooledTargets / 8 > EventBus::kFrameContextBytes);

// Parameter: dispatch targets beyond the four the receivers use (0: the outermost context lies in the
// thrower's frame; kPooledTargets: in a pooled block).
class EventBusReentry : public BusFixture, public ::testing::WithParamInterface<int> {
 protected:
  // A: queue R0, deliver R1, queue R2, deliver R3. B: deliver R1. Each behind its own step chain.
  TestConfig Config() {
    const int chain = 3;
    std::vector<Program> programs = Chain(chain, {0, {Op(2, 0), Op(1, 1), Op(2, 2), Op(1, 3)}, {}});
    std::vector<Program> b = Chain(chain, {0, {Op(1, 1)}, {}});
    const auto offset = static_cast<std::uint16_t>(programs.size());
    for (Program& p : b) {
      for (std::uint32_t& op : p.whenTrue) {
        if ((op & 0xFFFF) == 3) op = Op(3, static_cast<std::uint16_t>((op >> 16) + offset));
      }
      programs.push_back(p);
    }
    TestConfig c = Simple(4, programs, {{kTypeA, {0}}, {kTypeB, {offset}}});
    for (int i = 0; i < GetParam(); ++i) c.slots.push_back({3, std::nullopt});
    return c;
  }

  // A worker that finalized the bus from a receiver still releases what it holds after telling so:
  // true once every event is released, false after a generous bound.
  static bool AllEventsReleased() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TestEvent::live.load() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return TestEvent::live.load() == 0;
  }
};

TEST_P(EventBusReentry, DeepImmediateNestingRunsEachLevelBeforeItsThrowReturns) {
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  constexpr int kDepth = 64;  // far past the per-thread block cache
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
    const int tag = TestEvent::TagOf(event);
    if (receiver == 1 && tag < kDepth) {
      context->Bus->QVThrowImmediate(TestEvent::Make(kTypeB, tag + 1));
      probe_.Add("back:" + std::to_string(tag));
    }
  };
  bus_->QVThrowImmediate(TestEvent::Make(kTypeA, 0));
  Log expected{"R1:0"};
  for (int k = 1; k <= kDepth; ++k) expected.push_back("R1:" + std::to_string(k));
  for (int k = kDepth - 1; k >= 0; --k) expected.push_back("back:" + std::to_string(k));
  expected.push_back("R3:0");
  Log log = probe_.WaitFor(expected.size() + 2);
  // The queued targets run on a worker: take them out before comparing the synchronous order.
  Log synchronous, queued;
  for (const std::string& entry : log) (entry.rfind("R0:", 0) == 0 || entry.rfind("R2:", 0) == 0 ? queued : synchronous).push_back(entry);
  EXPECT_EQ(synchronous, expected);
  EXPECT_EQ(queued, (Log{"R0:0", "R2:0"}));
  EXPECT_EQ(probe_.filterCalls[0].load(), kDepth + 1);  // once per event
  EXPECT_FALSE(bus_->InQVThrowContext());
}

TEST_P(EventBusReentry, DeepDeferredNestingRunsEachChildAfterItsThrowerReturns) {
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  constexpr int kDepth = 64;
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
    const int tag = TestEvent::TagOf(event);
    if (receiver == 1 && tag < kDepth) {
      context->Bus->QVThrow(TestEvent::Make(kTypeB, tag + 1));
      context->Bus->QVThrow(TestEvent::Make(kTypeB, 1000 + tag));  // a sibling, after the first's subtree
      probe_.Add("back:" + std::to_string(tag));
    }
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 0));
  Log expected;
  // R1:k, back:k, then child k+1's subtree, then the sibling 1000+k.
  for (int k = 0; k < kDepth; ++k) {
    expected.push_back("R1:" + std::to_string(k));
    expected.push_back("back:" + std::to_string(k));
  }
  expected.push_back("R1:" + std::to_string(kDepth));
  for (int k = kDepth - 1; k >= 0; --k) expected.push_back("R1:" + std::to_string(1000 + k));
  expected.push_back("R3:0");
  Log log = probe_.WaitFor(expected.size() + 2);
  Log synchronous;
  for (const std::string& entry : log) {
    if (entry.rfind("R0:", 0) != 0 && entry.rfind("R2:", 0) != 0) synchronous.push_back(entry);
  }
  EXPECT_EQ(synchronous, expected);
}

TEST_P(EventBusReentry, FinalizedFromItsOwnReceiverWithQueuedTargetsNotYetHandedOff) {
  // A queues R0, then R1 finalizes the bus before A's hand-off: the entry collected for R0 must not
  // outlive the receiver records it points at. R2 and R3 are never reached (no receivers are left).
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
    if (receiver != 1) return;
    bus_->PrepareToFinalize();
    bus_->Finalize();
    EXPECT_EQ(TestEvent::TagOf(event), 1) << "the receiver's event outlives the entries dropped under it";
  };
  bus_->QVThrowImmediate(TestEvent::Make(kTypeA, 1));
  EXPECT_EQ(probe_.Log(), (Log{"R1:1"}));
  EXPECT_EQ(probe_.receiversAlive.load(), 0);
  EXPECT_EQ(TestEvent::live.load(), 0);
  EXPECT_FALSE(bus_->InQVThrowContext());
}

TEST_P(EventBusReentry, FinalizedFromANestedThrowWhileOuterEventsHoldQueuedTargets) {
  // A queues R0, R1 throws B immediately, and B's R1 finalizes: A (below B on the stack) still holds
  // its collected entry.
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
    if (receiver != 1) return;
    if (TestEvent::TagOf(event) == 1) {
      context->Bus->QVThrowImmediate(TestEvent::Make(kTypeB, 2));
      context->Bus->QVThrow(TestEvent::Make(kTypeB, 3));  // refused: the bus is finalized
      return;
    }
    bus_->PrepareToFinalize();
    bus_->Finalize();
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 1));
  EXPECT_EQ(probe_.Log(), (Log{"R1:1", "R1:2"}));
  EXPECT_EQ(probe_.receiversAlive.load(), 0);
  EXPECT_EQ(TestEvent::live.load(), 0);
}

TEST_P(EventBusReentry, FinalizedFromAQueuedReceiverWithTheRestOfItsChainToGo) {
  // A's queued targets R0 and R2 form one chain on one worker; R0 finalizes the bus from there. The
  // worker goes on with the chain after finalization has released the receivers: R2 is not delivered,
  // and what the entries hold is released once. R0 itself, still inside its delivery, stays alive
  // until it returns: the bus was its only holder.
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  std::atomic<bool> finalized{false};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    if (receiver != 0) return;
    bus_->PrepareToFinalize();
    bus_->Finalize();
    EXPECT_EQ(probe_.aliveOf[0].load(), 1) << "the receiver was released under its own queued delivery";
    EXPECT_EQ(probe_.aliveOf[1].load(), 0);
    EXPECT_EQ(probe_.aliveOf[3].load(), 0);
    finalized = true;
    finalized.notify_all();
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 1));
  finalized.wait(false);
  Log log = probe_.Log();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"R0:1", "R1:1", "R3:1"}));
  EXPECT_TRUE(AllEventsReleased());
  DestroyBus();  // the worker has let go of the bus once its last entry is freed
}

TEST_P(EventBusReentry, FinalizedFromAReceiverOfAnAsynchronousThrow) {
  // The asynchronous queue's worker runs A; R1 finalizes the bus from there with a second event
  // queued behind A, which is then released undelivered.
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  std::atomic<bool> finalized{false};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
    if (receiver != 1 || TestEvent::TagOf(event) != 1) return;
    EXPECT_EQ(context->Bus->QVAsyncEventThrow(TestEvent::Make(kTypeA, 2), 0), STATUS_SUCCESS);
    bus_->PrepareToFinalize();
    bus_->Finalize();
    finalized = true;
    finalized.notify_all();
  };
  ASSERT_EQ(bus_->QVAsyncEventThrow(TestEvent::Make(kTypeA, 1), 0), STATUS_SUCCESS);
  finalized.wait(false);
  EXPECT_EQ(probe_.Log(), (Log{"R1:1"}));
  EXPECT_TRUE(AllEventsReleased());
  DestroyBus();
}

TEST_P(EventBusReentry, AFilterThatThrowsImmediatelyLeavesItsEventWhereItWas) {
  // A's filter runs B to completion from inside the evaluation; A then walks its list as before.
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  probe_.onFilter = [&](int, _EVENTBUS_CONTEXT* context, IEvent* event) {
    if (TestEvent::TagOf(event) == 1) context->Bus->QVThrowImmediate(TestEvent::Make(kTypeB, 2));
  };
  bus_->QVThrowImmediate(TestEvent::Make(kTypeA, 1));
  Log log = probe_.WaitFor(4);
  Log synchronous;
  for (const std::string& entry : log) {
    if (entry.rfind("R0:", 0) != 0 && entry.rfind("R2:", 0) != 0) synchronous.push_back(entry);
  }
  EXPECT_EQ(synchronous, (Log{"R1:2", "R1:1", "R3:1"}));
  EXPECT_EQ(probe_.filterCalls[0].load(), 2);
}

TEST_P(EventBusReentry, ThrowsCrossingTwoBusesEachJoinTheirOwnBusDispatch) {
  // A receiver of the first bus throws on a second bus (which runs it at once, as that bus's root on
  // this thread); the second bus's receiver throws back on the first, whose root now lies below the
  // second's in the thread's roots: the event waits as a child of the first bus's dispatch. Both roots
  // are gone once the outermost throw returns.
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  void* secondContext = nullptr;
  ASSERT_EQ(manager_->InitializeComponents(&ex_, &secondContext), STATUS_SUCCESS);
  IComponent* component = nullptr;
  ASSERT_EQ(EventBus::EventBus::CreateInstance(secondContext, &component), STATUS_SUCCESS);
  void* out = nullptr;
  ASSERT_EQ(component->QueryInterface(IEventBus::kInterfaceId, &out), STATUS_SUCCESS);
  component->Release();
  auto* second = static_cast<EventBus::EventBus*>(static_cast<IEventBus*>(out));
  ASSERT_EQ(second->InitializeEventBus(
                manager_, capability_, secondContext,
                reinterpret_cast<const _EVENTBUS_CONFIGURATION*>(root_.record + 32), root_.singletonCount,
                reinterpret_cast<const _CONFIGURABLE*>(root_.singletons),
                reinterpret_cast<const _EVENT_INFO_MANIFEST*>(root_.record + 110),
                reinterpret_cast<_AGENT_CONFIGURATION*>(const_cast<std::uint8_t*>(config_.Data()))),
            STATUS_SUCCESS);
  // Set before the throws: queued targets may still be delivered on the workers meanwhile.
  std::atomic<bool> afterwards{false};
  auto inContext = [&] {
    return std::string(bus_->InQVThrowContext() ? "1" : "-") + (second->InQVThrowContext() ? "2" : "-");
  };
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
    if (receiver != 1) return;
    if (afterwards) {
      probe_.Add("again in " + inContext());
      return;
    }
    const bool onFirst = context->Bus == static_cast<IEventBus*>(bus_);
    const int tag = TestEvent::TagOf(event);
    probe_.Add(std::string(onFirst ? "first:" : "second:") + std::to_string(tag) + " in " + inContext());
    if (onFirst && tag == 1) second->QVThrow(TestEvent::Make(kTypeB, 2));
    if (!onFirst) {
      bus_->QVThrow(TestEvent::Make(kTypeB, 3));
      probe_.Add("second returns");
    }
  };
  bus_->QVThrow(TestEvent::Make(kTypeA, 1));
  Log mine;
  for (const std::string& entry : probe_.Log()) {
    if (entry.rfind("first", 0) == 0 || entry.rfind("second", 0) == 0) mine.push_back(entry);
  }
  EXPECT_EQ(mine, (Log{"first:1 in 1-", "second:2 in 12", "second returns", "first:3 in 1-"}));
  EXPECT_FALSE(bus_->InQVThrowContext());
  EXPECT_FALSE(second->InQVThrowContext());
  // Once both dispatches are over, a throw on either is an outermost one again.
  afterwards = true;
  second->QVThrow(TestEvent::Make(kTypeB, 4));
  bus_->QVThrow(TestEvent::Make(kTypeB, 5));
  Log again;
  for (const std::string& entry : probe_.Log()) {
    if (entry.rfind("again", 0) == 0) again.push_back(entry);
  }
  EXPECT_EQ(again, (Log{"again in -2", "again in 1-"}));
  second->PrepareToFinalize();
  second->Finalize();
  static_cast<IEventBus*>(second)->Release();
  manager_->UninitializeComponents(secondContext);
}

TEST_P(EventBusReentry, AnExceptionEscapingAReceiverEndsTheProcessInsteadOfLeavingADispatchBehind) {
  // Unwound through the throw, it would leave the thread's root (which may lie in the unwound frame)
  // in the root table: every later throw of the thread would join a dispatch that no longer runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
        probe_.onDeliver = [](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
          if (receiver != 1) return;
          if (TestEvent::TagOf(event) == 2) throw std::runtime_error("receiver failed");
          context->Bus->QVThrowImmediate(TestEvent::Make(kTypeB, 2));  // the nested throw's receiver fails
        };
        try {
          bus_->QVThrowImmediate(TestEvent::Make(kTypeA, 1));
        } catch (const std::runtime_error&) {
          std::fprintf(stderr, "unwound through the dispatch\n");
        }
        std::fprintf(stderr, "still dispatching: %d\n", bus_->InQVThrowContext() ? 1 : 0);
        std::abort();  // with neither message the child must not pass for the expected death
      },
      "terminate");
}

INSTANTIATE_TEST_SUITE_P(FrameOrPooledRoot, EventBusReentry, ::testing::Values(0, kPooledTargets));

// A bus whose owner lets go of it from inside the bus's own dispatch: the throws under way must not
// read it once it is gone. The fixture no longer releases it.
class EventBusLastReference : public EventBusReentry {
 protected:
  // A: F0, then deliver R1 and R3 (nothing queued holds the bus). B: deliver R1.
  TestConfig ImmediateOnly() {
    TestConfig c = Simple(4, {{0, {Op(1, 1), Op(1, 3)}, {}}, {0, {Op(1, 1)}, {}}}, {{kTypeA, {0}}, {kTypeB, {1}}});
    for (int i = 0; i < GetParam(); ++i) c.slots.push_back({3, std::nullopt});
    return c;
  }
  void ReleaseOwnersReference() {
    IEventBus* owner = busInterface_;
    bus_ = nullptr;
    busInterface_ = nullptr;
    owner->Release();
  }
  // True once every component but those alive before the test is gone (the bus is destroyed last).
  bool ComponentsBackTo(std::uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Com::ActiveComponentCount() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return Com::ActiveComponentCount() == count;
  }
};

TEST_P(EventBusLastReference, ReleasedInsideItsOwnDispatchTheBusIsDestroyedWhenTheOutermostThrowEnds) {
  enum Where { kReceiver, kFilter, kImmediateChild, kDeferredChild };
  struct Case {
    const char* name;
    Where where;
    bool immediate;  // the outer throw is QVThrowImmediate (else QVThrow)
    Log expected;    // R3 is never reached: the bus is finalized under the dispatch
  };
  const Case cases[] = {
      {"receiver, QVThrow", kReceiver, false, {"R1:1"}},
      {"receiver, QVThrowImmediate", kReceiver, true, {"R1:1"}},
      {"filter", kFilter, false, {}},
      {"receiver of an immediate nested throw", kImmediateChild, false, {"R1:1", "R1:2"}},
      {"receiver of a deferred nested throw", kDeferredChild, true, {"R1:1", "R1:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t before = Com::ActiveComponentCount();
    ASSERT_EQ(Build(ImmediateOnly()), STATUS_SUCCESS);
    {
      std::lock_guard<std::mutex> guard(probe_.lock);
      probe_.log.clear();
    }
    IEventBus* bus = busInterface_;
    probe_.onFilter = [&](int, _EVENTBUS_CONTEXT*, IEvent* event) {
      if (c.where == kFilter && TestEvent::TagOf(event) == 1) ReleaseOwnersReference();
    };
    probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
      if (receiver != 1) return;
      const int tag = TestEvent::TagOf(event);
      if (tag == 1 && c.where == kImmediateChild) context->Bus->QVThrowImmediate(TestEvent::Make(kTypeB, 2));
      if (tag == 1 && c.where == kDeferredChild) context->Bus->QVThrow(TestEvent::Make(kTypeB, 2));
      if ((tag == 1 && c.where == kReceiver) || tag == 2) {
        ReleaseOwnersReference();
        EXPECT_TRUE(context->Bus->InQVThrowContext()) << "the bus outlives the callout that let it go";
      }
    };
    if (c.immediate) {
      bus->QVThrowImmediate(TestEvent::Make(kTypeA, 1));
    } else {
      bus->QVThrow(TestEvent::Make(kTypeA, 1));
    }
    EXPECT_EQ(probe_.Log(), c.expected);
    EXPECT_EQ(TestEvent::live.load(), 0);
    EXPECT_EQ(probe_.receiversAlive.load(), 0);
    EXPECT_EQ(Com::ActiveComponentCount(), before) << "the bus was not destroyed";
    probe_.onFilter = nullptr;
    probe_.onDeliver = nullptr;
    manager_->UninitializeComponents(context_);
    context_ = nullptr;
  }
}

// An event that holds the last reference on the bus it is thrown on (a reference field, say): its
// release destroys the bus, which waits out every throw hold, so the throw must have given its own
// back by then.
class HoldsItsBus final : public Events::Event {
 public:
  HoldsItsBus(std::uint32_t type, IComponent* bus) : Event(nullptr, type), bus_(bus) {}
  ~HoldsItsBus() override { bus_->Release(); }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }

 private:
  IComponent* bus_;
};

TEST_P(EventBusLastReference, AnEventHoldingTheLastReferenceOnItsBusDestroysItOnceTheThrowIsDone) {
  const struct {
    const char* name;
    bool immediate;
    bool slotsTaken;  // the throw holds the bus through its rundown instead of a slot of its own
  } cases[] = {
      {"QVThrow", false, false},
      {"QVThrowImmediate", true, false},
      {"QVThrow, held through the rundown", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t before = Com::ActiveComponentCount();
    ASSERT_EQ(Build(ImmediateOnly()), STATUS_SUCCESS);
    IEventBus* bus = busInterface_;
    bus_ = nullptr;
    busInterface_ = nullptr;
    IEvent* event = new HoldsItsBus(kTypeA, bus);  // takes the owner's reference
    int others[QvThreadHolds::kSlotsPerThread];
    int taken = 0;
    while (c.slotsTaken && taken < QvThreadHolds::kSlotsPerThread &&
           QvThreadHolds::Publish(&others[taken]) != QvThreadHolds::kNoSlot) {
      ++taken;
    }
    {
      TestDeadline deadline("a throw whose event holds the last reference on the bus", std::chrono::seconds(60));
      if (c.immediate) {
        bus->QVThrowImmediate(event);
      } else {
        bus->QVThrow(event);
      }
    }
    while (taken > 0) QvThreadHolds::Withdraw(--taken);
    EXPECT_EQ(probe_.Log(), (Log{"R1:0", "R3:0"}));
    EXPECT_EQ(probe_.receiversAlive.load(), 0);
    EXPECT_EQ(Com::ActiveComponentCount(), before) << "the bus was not destroyed";
    {
      std::lock_guard<std::mutex> guard(probe_.lock);
      probe_.log.clear();
    }
    manager_->UninitializeComponents(context_);
    context_ = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(FrameOrPooledRoot, EventBusLastReference, ::testing::Values(0, kPooledTargets));

class EventBusLastReferenceConcurrency : public EventBusLastReference {};

TEST_P(EventBusLastReferenceConcurrency, ReleasedFromAQueuedReceiverTheBusIsDestroyedOnItsWorker) {
  // A's queued R0 lets the owner's reference go once the throw has returned; the queue entries still
  // hold the bus, and the worker that drops the last of them destroys it (it cannot join itself).
  const std::uint32_t before = Com::ActiveComponentCount();
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  std::atomic<bool> thrown{false};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
    if (receiver != 0) return;
    thrown.wait(false);
    ReleaseOwnersReference();
  };
  busInterface_->QVThrow(TestEvent::Make(kTypeA, 1));
  thrown = true;
  thrown.notify_all();
  ASSERT_TRUE(ComponentsBackTo(before)) << "the bus was not destroyed";
  Log log = probe_.Log();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"R0:1", "R1:1", "R2:1", "R3:1"}));
  EXPECT_EQ(TestEvent::live.load(), 0);
}

TEST_P(EventBusLastReferenceConcurrency, ThrowersLettingGoWhileTheirDeliveriesAreQueuedLeaveNoneUndone) {
  // Each thrower holds a reference of its own while it throws; the owner lets go of its reference
  // meanwhile, and each thrower of its own after its last throw. The queue workers give the entries'
  // references back a batch at a time (the counts here leave part of a batch over, which goes when the
  // workers run out of items): every queued delivery still runs, and the last reference destroys the bus.
  const std::uint32_t before = Com::ActiveComponentCount();
  // Every delivery is counted: the supply of queue entries holds all of them at once.
  const ScopedQueueEntryLimit roomForAll(1u << 20);
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  std::atomic<int> delivered[4] = {};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) { ++delivered[receiver]; };
  constexpr int kThrowers = 4, kEach = 333;
  IEventBus* bus = busInterface_;
  std::vector<std::thread> throwers;
  for (int t = 0; t < kThrowers; ++t) {
    bus->AddRef();
    throwers.emplace_back([bus] {
      for (int i = 0; i < kEach; ++i) bus->QVThrow(TestEvent::Make(kTypeA, 1));
      bus->Release();
    });
  }
  ReleaseOwnersReference();
  for (auto& t : throwers) t.join();
  ASSERT_TRUE(ComponentsBackTo(before)) << "the bus was not destroyed";
  for (int r = 0; r < 4; ++r) EXPECT_EQ(delivered[r].load(), kThrowers * kEach) << "R" << r;
  EXPECT_EQ(TestEvent::live.load(), 0);
}

// An event whose last release waits, bounded, until the bus it was thrown on is destroyed: nothing of
// the bus may be touched once the throw gives the event back (ASan, ThreadSanitizer), and the thread
// destroying the bus is not held up by that release.
class ReleasedAfterItsBus final : public Events::Event {
 public:
  static inline std::atomic<int> live{0};
  static inline std::atomic<bool> busGone{false};
  static inline std::atomic<bool> sawBusGone{false};
  explicit ReleasedAfterItsBus(std::uint32_t type) : Event(nullptr, type) { ++live; }
  ~ReleasedAfterItsBus() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!busGone.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    sawBusGone = busGone.load();
    --live;
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }
};

TEST_P(EventBusLastReferenceConcurrency, AThrowWhoseEventGoesLastOutlivesTheBusDestroyedOnAnotherThread) {
  // A thread throws A, whose only reference the bus then holds; its R1 is held until finalization has
  // begun, when the owner lets go of the bus on the test thread. Finalization waits the throw out and
  // the bus is destroyed while the throw still has the event to give back.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t before = Com::ActiveComponentCount();
    ASSERT_EQ(Build(ImmediateOnly()), STATUS_SUCCESS);
    ReleasedAfterItsBus::busGone = false;
    ReleasedAfterItsBus::sawBusGone = false;
    std::atomic<bool> held{false};
    EventBus::EventBus* const busObject = bus_;  // alive while R1 runs: finalization waits for the throw
    probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) {
      if (receiver != 1) return;
      held = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (busObject->IsDispatching() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    IEventBus* bus = busInterface_;
    std::thread thrower([bus] { bus->QVThrowImmediate(new ReleasedAfterItsBus(kTypeA)); });
    while (!held) std::this_thread::yield();
    ReleaseOwnersReference();  // finalizes, waits the throw out and destroys the bus
    ReleasedAfterItsBus::busGone = true;
    thrower.join();
    EXPECT_TRUE(ReleasedAfterItsBus::sawBusGone.load()) << "the event was released before the bus could go";
    EXPECT_EQ(ReleasedAfterItsBus::live.load(), 0);
    EXPECT_EQ(probe_.Log(), (Log{"R1:0", "R3:0"}));
    EXPECT_TRUE(ComponentsBackTo(before)) << "the bus was not destroyed";
    probe_.onDeliver = nullptr;
    {
      std::lock_guard<std::mutex> guard(probe_.lock);
      probe_.log.clear();
    }
    manager_->UninitializeComponents(context_);
    context_ = nullptr;
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(FrameOrPooledRoot, EventBusLastReferenceConcurrency, ::testing::Values(0, kPooledTargets));


// The event-type index: types that share a home slot, a cluster that wraps past the last slot, and
// unrouted types whose probes run through those clusters; a routed type without steps is not needed.
class EventBusTypeIndex : public BusFixture {};

TEST_F(EventBusTypeIndex, EveryRoutedTypeIsFoundAndNoOtherThroughCollidingProbes) {
  constexpr int kTypes = 300;  // an index of 1024 slots: the home slot is the hash's top 10 bits
  auto home = [](std::uint32_t type) { return (type * 0x9E3779B1u) >> 22; };
  std::vector<std::uint32_t> routed, unrouted;
  std::vector<std::uint32_t> inSlot[1024];
  for (std::uint32_t t = 1; t < 400000; ++t) inSlot[home(t)].push_back(t);
  for (std::uint32_t slot : {7u, 1023u}) {  // a cluster mid-index and one that wraps to slot 0
    for (int k = 0; k < 12; ++k) routed.push_back(inSlot[slot][static_cast<std::size_t>(k)]);
    for (int k = 12; k < 16; ++k) unrouted.push_back(inSlot[slot][static_cast<std::size_t>(k)]);
  }
  for (std::uint32_t slot : {0u, 1u, 8u}) unrouted.push_back(inSlot[slot].back());  // probes into a cluster
  for (std::uint32_t slot = 100; routed.size() < kTypes; slot += 3) routed.push_back(inSlot[slot][0]);
  routed.push_back(0xFFFFFFFFu);
  std::sort(routed.begin(), routed.end());
  TestConfig c = Simple(1, {{0, {Op(1, 0)}, {}}}, {});
  for (std::uint32_t type : routed) c.routes.push_back({type, {0}});
  const std::uint32_t stepless = inSlot[7][16];  // routed without steps, amid the cluster
  c.routes.push_back({stepless, {}});
  std::sort(c.routes.begin(), c.routes.end(), [](const Route& a, const Route& b) { return a.type < b.type; });
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  for (std::uint32_t type : routed) EXPECT_EQ(bus_->IsEventNeeded(type), STATUS_QV_EVENT_NEEDED) << type;
  for (std::uint32_t type : unrouted) EXPECT_EQ(bus_->IsEventNeeded(type), STATUS_QV_EVENT_NOT_NEEDED) << type;
  EXPECT_EQ(bus_->IsEventNeeded(stepless), STATUS_QV_EVENT_NOT_NEEDED);
  EXPECT_EQ(bus_->IsEventNeeded(0), STATUS_QV_EVENT_NOT_NEEDED);
  // Throws find the same records: each routed type is delivered once, the others never.
  for (std::uint32_t type : unrouted) bus_->QVThrow(TestEvent::Make(type, 2));
  bus_->QVThrow(TestEvent::Make(stepless, 2));
  for (std::uint32_t type : routed) bus_->QVThrow(TestEvent::Make(type, 1));
  EXPECT_EQ(probe_.Log(), Log(routed.size(), "R0:1"));
}

// Threads throw nested events (immediate and deferred, with queued targets) while the bus is
// finalized under them; half of them have every thread-hold slot taken, so their throws hold the bus
// through its rundown. Every event is released once, no component is released under a dispatch, and
// the whole run is bounded.
class EventBusReentryConcurrency : public EventBusReentry {};

TEST_P(EventBusReentryConcurrency, ThrowsNestedAndQueuedWhileTheBusIsFinalized) {
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  std::atomic<int> underWay{0};
  std::atomic<bool> componentGoneInDispatch{false};
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
    if (probe_.receiversAlive.load() != 4) componentGoneInDispatch = true;
    if (receiver != 1) return;
    const int tag = TestEvent::TagOf(event);
    if (tag % 3 == 0 && tag < 3000) context->Bus->QVThrowImmediate(TestEvent::Make(kTypeB, tag + 3001));
    if (tag % 3 == 1 && tag < 3000) context->Bus->QVThrow(TestEvent::Make(kTypeB, tag + 3001));
  };
  IEventBus* bus = busInterface_;
  constexpr int kThreads = 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<bool> stop{false};
  std::vector<std::thread> throwers;
  for (int t = 0; t < kThreads; ++t) {
    throwers.emplace_back([&, t] {
      int others[QvThreadHolds::kSlotsPerThread];
      int taken = 0;
      while (t % 2 == 1 && taken < QvThreadHolds::kSlotsPerThread &&
             QvThreadHolds::Publish(&others[taken]) != QvThreadHolds::kNoSlot) {
        ++taken;
      }
      ++underWay;
      for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
        bus->QVThrow(TestEvent::Make(kTypeA, i % 3000));
      }
      while (taken > 0) QvThreadHolds::Withdraw(--taken);
    });
  }
  while (underWay.load() < kThreads) std::this_thread::yield();
  probe_.WaitFor(2000);
  // Finalization waits out every throw under way; the throwers go on, refused, until told to stop.
  bus_->PrepareToFinalize();
  bus_->Finalize();
  const std::size_t delivered = probe_.Log().size();
  stop = true;
  for (auto& t : throwers) t.join();
  EXPECT_EQ(probe_.Log().size(), delivered) << "nothing is delivered once finalization has returned";
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "throwers ran until the time limit";
  EXPECT_FALSE(componentGoneInDispatch.load());
  EXPECT_EQ(TestEvent::live.load(), 0);
}

// An event whose last release skips the atomic decrement when it holds the only reference. Each
// holder writes its own mark with a plain store; the destructor reads them all, so a destruction not
// ordered after every holder's release is a data race (ThreadSanitizer) or a use after free (ASan).
class SharedEvent final : public Events::Event {
 public:
  static inline std::atomic<int> live{0};
  explicit SharedEvent(std::uint32_t type) : Event(nullptr, type) { ++live; }
  ~SharedEvent() override {
    int marked = 0;
    for (int mark : marks) marked += mark;
    EXPECT_EQ(marked, 3);
    --live;
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }
  int marks[4] = {};
};

TEST_P(EventBusReentryConcurrency, AnEventHandedToTheBusIsReleasedOnceWhileItsHoldersComeAndGo) {
  // A: queued to R0 and R2 (a worker), delivered to R1 (the thrower). Every receiver keeps a reference
  // that a releaser thread drops while the bus and the other receivers drop theirs. Every event reaches
  // all three, so the supply of queue entries holds all of them at once.
  const ScopedQueueEntryLimit roomForAll(1u << 20);
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  SharedEvent::live = 0;
  std::mutex heldLock;
  std::vector<IEvent*> held;
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
    if (receiver == 3) return;
    static_cast<SharedEvent*>(event)->marks[receiver] = 1;
    event->AddRef();
    std::lock_guard guard(heldLock);
    held.push_back(event);
  };
  std::atomic<bool> throwing{true};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::thread releaser([&] {
    for (;;) {
      std::vector<IEvent*> batch;
      {
        std::lock_guard guard(heldLock);
        batch.swap(held);
      }
      for (IEvent* event : batch) event->Release();
      if (batch.empty() && ((!throwing && SharedEvent::live.load() == 0) || std::chrono::steady_clock::now() > deadline)) return;
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 4, kEach = 1500;
  std::vector<std::thread> throwers;
  for (int t = 0; t < kThreads; ++t) {
    throwers.emplace_back([&] {
      for (int i = 0; i < kEach && std::chrono::steady_clock::now() < deadline; ++i) {
        bus_->QVThrow(new SharedEvent(kTypeA));
      }
    });
  }
  for (auto& t : throwers) t.join();
  throwing = false;
  releaser.join();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(SharedEvent::live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(FrameOrPooledRoot, EventBusReentryConcurrency, ::testing::Values(0, kPooledTargets));

}  // namespace

// The supply of queue entries as work from outside the bus sees it: the intake mark that keeps a reserve
// for the daemon's own events, the wait for room that an entry given back ends, and patient throws that
// wait for an entry instead of skipping a target.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace BusTest;
using Log = std::vector<std::string>;

constexpr std::uint32_t kTypeA = 0x10800201;

// One receiver, R0, queued for every event of type A; every delivery waits at the gate.
class EventBusIntakeConcurrency : public BusFixture {
 protected:
  void BuildHeld(std::uint32_t limit) {
    const ScopedQueueEntryLimit scoped(limit);
    ASSERT_EQ(Build(Simple(1, {{0, {Op(2, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
    probe_.onDeliver = [gate = gate_](int, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) { gate->Hold(); };
  }
  void Throw(int count, int firstTag = 0) {
    for (int i = 0; i < count; ++i) bus_->QVThrow(TestEvent::Make(kTypeA, firstTag + i));
  }
  // Waits (bounded) for what a thread of the test answers.
  template <class T>
  T Answer(std::future<T>& answer, const char* what) {
    EXPECT_EQ(answer.wait_for(TestSupport::kHangBound), std::future_status::ready) << what;
    return answer.get();
  }

  void TearDown() override {
    // A failed test may leave deliveries held: finalization would wait for them.
    gate_->Open();
    BusFixture::TearDown();
  }

  std::shared_ptr<DeliveryGate> gate_ = std::make_shared<DeliveryGate>();
};

TEST_F(EventBusIntakeConcurrency, OutsideWorkStopsAtTheIntakeMarkAndTheReserveStaysForOtherThrows) {
  const struct { std::uint32_t limit, mark; } cases[] = {{1024, 768}, {16, 12}, {4, 3}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    gate_ = std::make_shared<DeliveryGate>();
    BuildHeld(c.limit);
    ASSERT_EQ(bus_->QueueEntryLimit(), c.limit);
    EXPECT_EQ(bus_->IntakeMark(), c.mark);
    Throw(static_cast<int>(c.mark) - 1);
    EXPECT_TRUE(bus_->HasRoomForIntake());
    Throw(1, 1000);
    EXPECT_FALSE(bus_->HasRoomForIntake()) << bus_->QueuedEntries() << " out";
    // The reserve: throws that do not look at the mark still find every entry of the supply.
    Throw(static_cast<int>(c.limit - c.mark), 2000);
    EXPECT_EQ(bus_->QueuedEntries(), c.limit);
    EXPECT_EQ(bus_->SkippedDeliveries(), 0u);
    gate_->Open();
    probe_.WaitFor(c.limit);
    ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->QueuedEntries() == 0; }));
    DestroyBus();
    probe_.log.clear();
  }
}

TEST_F(EventBusIntakeConcurrency, AWaitForRoomIsWokenByTheEntriesGivenBack) {
  BuildHeld(16);
  Throw(16);
  ASSERT_FALSE(bus_->HasRoomForIntake());
  std::atomic<bool> keepWaiting{true};
  std::promise<std::pair<bool, std::size_t>> woke;
  auto answer = woke.get_future();
  std::thread waiter([&] {
    const bool room = bus_->WaitForIntakeRoom(keepWaiting);
    woke.set_value({room, bus_->QueuedEntries()});
  });
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->HasRoomWaiter(); })) << "the waiter never slept";
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "no room yet";
  gate_->Open();
  const bool woken = answer.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  EXPECT_TRUE(woken) << "the entries given back never woke the waiter";
  if (!woken) {
    keepWaiting = false;
    EventBus::EventBus::WakeRoomWaiters();
  }
  waiter.join();
  const auto [room, out] = answer.get();
  EXPECT_TRUE(room && woken);
  EXPECT_LE(out, bus_->IntakeMark() / 2) << "woken before the supply was down to half the mark";
  probe_.WaitFor(16);
}

TEST_F(EventBusIntakeConcurrency, AWaitForRoomEndsAtOnceOnAStopOfItsCallerOrOfTheBus) {
  for (const bool busStops : {false, true}) {
    SCOPED_TRACE(busStops ? "the bus stops" : "the caller stops");
    gate_ = std::make_shared<DeliveryGate>();
    BuildHeld(8);
    Throw(8);
    std::atomic<bool> keepWaiting{true};
    auto answer = std::async(std::launch::async, [&] { return bus_->WaitForIntakeRoom(keepWaiting); });
    ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->HasRoomWaiter(); }));
    if (busStops) {
      bus_->PrepareToFinalize();
    } else {
      keepWaiting = false;
      EventBus::EventBus::WakeRoomWaiters();
    }
    EXPECT_FALSE(Answer(answer, "the wait outlasted the stop"));
    EXPECT_EQ(bus_->QueuedEntries(), 8u) << "it ended without room";
    gate_->Open();
    probe_.WaitFor(8);
    DestroyBus();
    probe_.log.clear();
  }
}

// A thread that brings in what the daemon has accepted (the bus bridge's reader) waits for an entry
// where another thread's target would be skipped; told to stop waiting, it skips and counts as before.
TEST_F(EventBusIntakeConcurrency, APatientThrowWaitsForAnEntryInsteadOfSkippingItsTarget) {
  BuildHeld(4);
  Throw(4);
  std::atomic<bool> keepWaiting{true};
  auto patient = [&](int tag) {
    return std::async(std::launch::async, [&, tag] {
      const EventBus::PatientThrows scope(keepWaiting);
      bus_->QVThrow(TestEvent::Make(kTypeA, tag));
      return true;
    });
  };
  auto waited = patient(100);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->HasRoomWaiter(); })) << "the throw did not wait";
  EXPECT_EQ(bus_->SkippedDeliveries(), 0u);
  gate_->Open();
  EXPECT_TRUE(Answer(waited, "the entries given back never ended the throw's wait"));
  auto log = probe_.WaitFor(5);
  EXPECT_NE(std::find(log.begin(), log.end(), "R0:100"), log.end()) << "the waiting throw's target was lost";
  EXPECT_EQ(bus_->SkippedDeliveries(), 0u);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->QueuedEntries() == 0; }));

  // Told to stop waiting, the throw gives up: its target is skipped and counted.
  gate_->Close();
  Throw(4, 200);
  auto givenUp = patient(300);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->HasRoomWaiter(); }));
  keepWaiting = false;
  EventBus::EventBus::WakeRoomWaiters();
  EXPECT_TRUE(Answer(givenUp, "the throw's wait outlasted its stop"));
  EXPECT_EQ(bus_->SkippedDeliveries(), 1u);
  gate_->Open();
  probe_.WaitFor(9);
}

}  // namespace

// The bounds and counts of the bus that no other test reaches: the default supply of queue entries, the
// count of a target skipped because its event cannot be copied, and the wake-up of an owner's wait by a
// release that lands between the wait's look at the count and its sleep.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace BusTest;
using Log = std::vector<std::string>;

constexpr std::uint32_t kTypeA = 0x10800201;

class EventBusGuardsConcurrency : public BusFixture {};

// Built with no bound of its own, a bus holds the documented 1,024 entries, a quarter of them kept from
// outside work; the 1,025th queued target is skipped and counted.
TEST_F(EventBusGuardsConcurrency, ABusWithTheDefaultSupplyHoldsAtMost1024EntriesAndKeepsAQuarterFromOutsideWork) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(2, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  auto gate = std::make_shared<DeliveryGate>();
  probe_.onDeliver = [gate](int, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) { gate->Hold(); };
  EXPECT_EQ(bus_->QueueEntryLimit(), 1024u);
  EXPECT_EQ(bus_->IntakeMark(), 768u);

  const std::uint64_t skippedBefore = EventBus::EventBus::SkippedDeliveriesOfAllBuses();
  for (int i = 0; i < 1025; ++i) bus_->QVThrow(TestEvent::Make(kTypeA, i));
  // Exact, whatever the workers took meanwhile: every delivery waits at the gate with its entry.
  EXPECT_EQ(bus_->QueuedEntries(), 1024u) << "the default supply is not bounded at 1,024";
  EXPECT_EQ(bus_->SkippedDeliveries(), 1u);
  EXPECT_EQ(EventBus::EventBus::SkippedDeliveriesOfAllBuses() - skippedBefore, 1u);
  EXPECT_FALSE(bus_->HasRoomForIntake());

  gate->Open();
  EXPECT_EQ(probe_.WaitFor(1024).size(), 1024u);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_->QueuedEntries() == 0; })) << "the entries never came back";
  EXPECT_EQ(bus_->SkippedDeliveries(), 1u);
}

// An event that cannot be copied for the queue skips each of its queued targets, every one counted, on
// the bus and for the process; its synchronous target is still delivered.
TEST_F(EventBusGuardsConcurrency, EachQueuedTargetOfAnEventThatCannotBeCopiedIsSkippedAndCounted) {
  ASSERT_EQ(Build(Simple(3, {{0, {Op(2, 0), Op(2, 1), Op(1, 2)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  const std::uint64_t skippedBefore = EventBus::EventBus::SkippedDeliveriesOfAllBuses();
  TestEvent::failMarshal = true;
  bus_->QVThrow(TestEvent::Make(kTypeA, 5));
  EXPECT_EQ(probe_.Log(), (Log{"R2:5"}));
  EXPECT_EQ(bus_->SkippedDeliveries(), 2u);
  EXPECT_EQ(EventBus::EventBus::SkippedDeliveriesOfAllBuses() - skippedBefore, 2u);
  EXPECT_EQ(bus_->QueuedEntries(), 0u);

  // Once the event can be copied again, its queued targets are delivered and nothing more is counted.
  TestEvent::failMarshal = false;
  bus_->QVThrow(TestEvent::Make(kTypeA, 6));
  auto log = probe_.WaitFor(4);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Log{"R0:6", "R1:6", "R2:5", "R2:6"}));
  EXPECT_EQ(bus_->SkippedDeliveries(), 2u);
}

// A release that lands between the owner's look at the count and its sleep. The hook runs on the owner's
// thread with the wait's lock held: it has another thread release the second reference and goes on only
// once that release has returned, or is blocked (by that lock, on a sound bus) and so cannot return
// before the owner sleeps. A release that wakes nobody leaves the owner asleep until its deadline, which
// the test's manual clock never reaches.
struct LandedRelease {
  IEventBus* bus = nullptr;
  std::atomic<bool> go{false}, done{false}, hooked{false};
  std::atomic<pid_t> tid{0};
};
LandedRelease* landed = nullptr;

// The kernel's state letter of one of this process's threads ('S': asleep, waiting for something).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

void LandReleaseBeforeSleep() {
  if (landed->hooked.exchange(true)) return;
  landed->go.store(true);
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  // The drop is seen first; then the release either returns, or sleeps on the wait's lock.
  while (std::chrono::steady_clock::now() < deadline) {
    if (landed->done.load()) return;
    if (landed->bus->GetRefCountUnsafe() == 1 && landed->tid.load() != 0 && ThreadState(landed->tid.load()) == 'S') {
      return;
    }
    std::this_thread::yield();
  }
  ADD_FAILURE() << "the release never got to its drop";
}

TEST_F(EventBusGuardsConcurrency, AReleaseBetweenTheOwnersLookAndItsSleepWakesTheOwner) {
  ASSERT_EQ(Build(Simple(1, {{0, {Op(2, 0)}, {}}}, {{kTypeA, {0}}})), STATUS_SUCCESS);
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  LandedRelease release;
  release.bus = busInterface_;
  landed = &release;
  busInterface_->AddRef();  // the other holder
  std::thread releaser([&] {
    release.tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!release.go.load()) std::this_thread::yield();
    busInterface_->Release();
    release.done.store(true);
  });
  EventBus::SetOwnerWaitHook(&LandReleaseBeforeSleep);
  const std::uint64_t deadline = clock.DeadlineAfter(Platform::TicksFromSeconds(3600));
  auto alone = std::async(std::launch::async, [&] { return bus_->WaitForOnlyReference(deadline); });
  const bool woken = alone.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  EXPECT_TRUE(woken) << "the release between the owner's look and its sleep did not wake it";
  if (!woken) clock.Advance(Platform::TicksFromSeconds(3600));  // ends the wait the release missed
  EXPECT_TRUE(alone.get());
  releaser.join();
  EventBus::SetOwnerWaitHook(nullptr);
  landed = nullptr;
  EXPECT_TRUE(release.hooked.load()) << "the wait never looked before the release";
  EXPECT_EQ(busInterface_->GetRefCountUnsafe(), 1u);
}

}  // namespace

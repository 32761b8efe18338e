// Kernel events arriving faster than the bridge can pass them back to the kernel: the bus's queued work
// stays within the bound of its supply of queue entries, and every delivery skipped beyond it is counted
// and shown in the statistics text.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Source/Core/EventBus/EventBus.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace BridgeTest {
namespace {

// The same fixture, under its concurrency name, with a small supply of queue entries.
class BridgeFloodConcurrency : public BridgeCore {
 protected:
  static constexpr std::uint32_t kLimit = 16;
  void SetUp() override {
    EventBus::SetQueueEntryLimit(kLimit);
    BridgeCore::SetUp();
  }
  void TearDown() override {
    BridgeCore::TearDown();
    EventBus::SetQueueEntryLimit(0);
  }
};

// Holds the gateway's call queue, so that the kernel answers no call (the doorbell the bridge rings after
// each write among them) until it is opened; opened at the latest when it goes out of scope.
class KernelHold {
 public:
  explicit KernelHold(const std::shared_ptr<Platform::Dispatch::Queue>& queue) {
    queue->Async([state = state_] {
      std::unique_lock guard(state->lock);
      state->held = true;
      state->changed.notify_all();
      state->changed.wait(guard, [&] { return state->open; });
    });
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->held; });
  }
  ~KernelHold() { Open(); }
  KernelHold(const KernelHold&) = delete;
  KernelHold& operator=(const KernelHold&) = delete;
  void Open() {
    std::lock_guard guard(state_->lock);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(BridgeFloodConcurrency, AFloodTheBridgeCannotPassOnKeepsTheBusWithinItsBoundAndCountsTheSkipped) {
  StartCore();
  auto* bus = static_cast<EventBus::EventBus*>(bus_->busComponent());
  // The start's own deliveries are done before the flood begins.
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus->QueuedEntries() == 0; }));
  peer_->Collect();
  const std::uint64_t skippedBefore = bus->SkippedDeliveries();
  const std::uint64_t sentBefore = bridge_->statistics().sent;
  const std::uint64_t receivedBefore = bridge_->statistics().received;

  // File-information reports, which the bus routes back to the bridge, while the kernel takes nothing
  // the bridge hands it: the bus's workers are held in the bridge, and the reader goes on throwing.
  constexpr std::uint64_t kFlood = 200;
  KernelHold kernel(gateway_->agentQueue());
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    ASSERT_EQ(peer_->InjectWaiting(Event(kFileInfo, 5000 + i), kWaitMs), kIOReturnSuccess);
  }
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus->SkippedDeliveries() - skippedBefore == kFlood - kLimit; }))
      << "skipped " << bus->SkippedDeliveries() - skippedBefore;
  EXPECT_EQ(bridge_->statistics().received - receivedBefore, kFlood);
  EXPECT_EQ(bus->QueuedEntries(), kLimit) << "the bus holds its bound of queued work, no more";

  // Once the kernel answers again, the queued events reach it and the supply is whole again.
  kernel.Open();
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus->QueuedEntries() == 0; }));
  EXPECT_EQ(bridge_->statistics().sent - sentBefore, kLimit);
  EXPECT_EQ(bus->SkippedDeliveries() - skippedBefore, kFlood - kLimit);

  // The statistics show the skipped deliveries with the bridge's other figures.
  const std::string skipped = std::to_string(EventBus::EventBus::SkippedDeliveriesOfAllBuses());
  EXPECT_NE(bridge_->informationAndStatistics().find("\n    Bus Deliveries Skipped  -              " + skipped),
            std::string::npos)
      << bridge_->informationAndStatistics();
}

}  // namespace
}  // namespace BridgeTest

// Kernel events arriving while the kernel takes nothing back: what the bus and the bridge hold stays
// within their bounds, and every event skipped or dropped beyond them is counted and shown in the
// statistics text.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Platform/KernelClient/DataQueue.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace BridgeTest {
namespace {

using Platform::KernelSim::BusBridgePeer;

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

// The kernel takes nothing the bridge hands it while a flood of file-information reports (routed back to
// the bridge) comes in. Only the bus thread that rings the doorbell waits for the kernel: the others write
// on into queue 1 and the memory queue, so how many deliveries the bus skips and how many the bridge drops
// at its bounds depends on the threads' pace. What does not: every event the bridge read reaches the
// kernel once it answers again, or is counted as skipped by the bus or dropped by the bridge; what reaches
// it is within the bounds of queue 1, the memory queue and the bus's supply; and nothing stays queued.
TEST_F(BridgeFloodConcurrency, AFloodTheKernelDoesNotTakeLosesNothingUncountedAndHoldsNoMoreThanTheBounds) {
  constexpr std::size_t kInQueue1 = 4, kParked = 8;
  ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToKernel,
                                   kInQueue1 * Platform::KernelClient::DataQueueEntrySpan(Event(kFileInfo, 1).size())));
  StartCore();
  auto* bus = static_cast<EventBus::EventBus*>(bus_->busComponent());
  // The start's own deliveries are done, and what they wrote collected, before the flood begins.
  ASSERT_TRUE(TestSupport::Eventually([&] {
    peer_->Collect();
    return bus->QueuedEntries() == 0 && bridge_->eventQueueSize() == 0;
  }));
  bridge_->setEventQueueLimits(kParked, 1u << 20);
  const std::uint64_t skippedBefore = bus->SkippedDeliveries();
  const std::uint64_t sentBefore = bridge_->statistics().sent;
  const std::uint64_t receivedBefore = bridge_->statistics().received;
  const std::uint64_t overflowBefore = bridge_->drops().queueOverflow;

  constexpr std::uint64_t kFlood = 200;
  KernelHold kernel(gateway_->agentQueue());
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    ASSERT_EQ(peer_->InjectWaiting(Event(kFileInfo, 5000 + i), kWaitMs), kIOReturnSuccess);
  }
  ASSERT_TRUE(TestSupport::Eventually([&] { return bridge_->statistics().received - receivedBefore == kFlood; }));

  // Once the kernel answers again, whatever was written or waits reaches it.
  kernel.Open();
  std::size_t collected = 0;
  const auto lost = [&] {
    return (bus->SkippedDeliveries() - skippedBefore) + (bridge_->drops().queueOverflow - overflowBefore);
  };
  ASSERT_TRUE(TestSupport::Eventually([&] {
    collected += peer_->Collect().size();
    return collected + lost() == kFlood && bus->QueuedEntries() == 0 && bridge_->eventQueueSize() == 0;
  })) << "collected "
      << collected << ", skipped " << bus->SkippedDeliveries() - skippedBefore << ", dropped "
      << bridge_->drops().queueOverflow - overflowBefore;
  EXPECT_LE(collected, kInQueue1 + kParked + kLimit) << "more was held than the bounds allow";
  EXPECT_TRUE(TestSupport::Eventually([&] { return bridge_->statistics().sent - sentBefore == collected; }));

  // The statistics show the skipped deliveries with the bridge's other figures.
  const std::string skipped = std::to_string(EventBus::EventBus::SkippedDeliveriesOfAllBuses());
  EXPECT_NE(bridge_->informationAndStatistics().find("\n    Bus Deliveries Skipped  -              " + skipped),
            std::string::npos)
      << bridge_->informationAndStatistics();
}

}  // namespace
}  // namespace BridgeTest

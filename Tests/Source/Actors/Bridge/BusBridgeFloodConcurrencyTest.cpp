// Kernel events arriving faster than the bridge can pass them back to the kernel: the bus's queued work
// stays within the bound of its supply of queue entries, and every delivery skipped beyond it is counted
// and shown in the statistics text.

#include <gtest/gtest.h>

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

TEST_F(BridgeFloodConcurrency, AFloodTheBridgeCannotPassOnKeepsTheBusWithinItsBoundAndCountsTheSkipped) {
  StartCore();
  auto* bus = static_cast<EventBus::EventBus*>(bus_->busComponent());
  // The start's own deliveries are done before the flood begins.
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus->QueuedEntries() == 0; }));
  peer_->Collect();
  const std::uint64_t skippedBefore = bus->SkippedDeliveries();
  const std::uint64_t sentBefore = bridge_->statistics().sent;
  const std::uint64_t receivedBefore = bridge_->statistics().received;

  // File-information reports, which the bus routes back to the bridge, while the bridge passes nothing on:
  // the bus's workers are held in the bridge, and the reader goes on throwing.
  constexpr std::uint64_t kFlood = 200;
  auto held = bridge_->holdWritesForTests();
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    ASSERT_EQ(peer_->InjectWaiting(Event(kFileInfo, 5000 + i), kWaitMs), kIOReturnSuccess);
  }
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus->SkippedDeliveries() - skippedBefore == kFlood - kLimit; }))
      << "skipped " << bus->SkippedDeliveries() - skippedBefore;
  EXPECT_EQ(bridge_->statistics().received - receivedBefore, kFlood);
  EXPECT_EQ(bus->QueuedEntries(), kLimit) << "the bus holds its bound of queued work, no more";

  // Once the bridge passes events on again, the queued ones reach the kernel and the supply is whole again.
  held.unlock();
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus->QueuedEntries() == 0; }));
  // Counted once a doorbell announced them, which may still be under way.
  EXPECT_TRUE(TestSupport::Eventually([&] { return bridge_->statistics().sent - sentBefore == kLimit; }))
      << "sent " << bridge_->statistics().sent - sentBefore;
  EXPECT_EQ(bus->SkippedDeliveries() - skippedBefore, kFlood - kLimit);

  // The statistics show the skipped deliveries with the bridge's other figures.
  const std::string skipped = std::to_string(EventBus::EventBus::SkippedDeliveriesOfAllBuses());
  EXPECT_NE(bridge_->informationAndStatistics().find("\n    Bus Deliveries Skipped  -              " + skipped),
            std::string::npos)
      << bridge_->informationAndStatistics();
}

}  // namespace
}  // namespace BridgeTest

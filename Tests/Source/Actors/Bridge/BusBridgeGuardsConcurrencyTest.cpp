// What the bridge counts when the bus it looked up began retiring before the entry's throw: the entry,
// read already, is dropped and counted, not lost unseen.

#include <gtest/gtest.h>

#include "Source/Core/EventBus/EventBus.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace BridgeTest {
namespace {

class BridgeGuardsConcurrency : public BridgeCore {};

// The core's bus begins its stop while the bridge still runs and no other bus is current: the reader
// still finds that bus (its look came first), reads the entry, and the bus refuses the throw.
TEST_F(BridgeGuardsConcurrency, AnEntryReadJustAsItsBusBeganRetiringWithNoBusAfterItIsCountedNoBus) {
  StartCore();
  auto* core = dynamic_cast<EventBus::EventBus*>(bus_->busComponent());
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->PrepareToFinalize(), STATUS_SUCCESS);
  ASSERT_TRUE(core->IsBusStopping());
  ASSERT_EQ(peer_->Inject(Event(kFileInfoRequest, 7)), kIOReturnSuccess);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bridge_->statistics().received == 1; }))
      << "the reader never took the entry";
  // Counted once the reader is back from the entry: its throw comes after the count of what it took.
  EXPECT_TRUE(TestSupport::Eventually([&] { return bridge_->drops().noBus == 1; }))
      << "the entry refused by the retiring bus was not counted";
  const BusBridge::Drops drops = bridge_->drops();
  EXPECT_EQ(drops.malformed + drops.emptyEntries + drops.tooLarge + drops.unreadable, 0u);
  EXPECT_TRUE(record_.WaitFor(kFileInfoRequest, 1, 0).empty()) << "a retiring bus delivered a new throw";
}

}  // namespace
}  // namespace BridgeTest

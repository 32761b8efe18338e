// The network awareness actor is a queued receiver: the bus's workers deliver address changes and
// rundowns to its adapter at once. Each is answered from the interface records and neighbour dumps of
// its own look, whichever others run beside it.

#include <gtest/gtest.h>

#include "Platform/Sysctl/Sysctl.h"
#include "Source/Actors/NetworkAwareness/NetworkAwarenessActor.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"
#include "Tests/Source/Actors/NetworkAwareness/NumberedInterface.h"
#include "Tests/Source/Actors/NetworkAwareness/RouteFixtures.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

using namespace RouteFixtures;
using NetworkAwarenessTest::NumberedInterface;

class NetworkAwarenessConcurrency : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void TearDown() override {
    for (const char* name : {"test.interface", "test.neighbours4", "test.neighbours6"})
      Platform::Sysctl::RemoveValue(name);
    ThrownEventsFixture::TearDown();
  }
};

TEST_F(NetworkAwarenessConcurrency, ChangesAndRundownsDeliveredTogetherAreEachAnsweredWhole) {
  const auto interface = NumberedInterface();
  if (!interface) GTEST_SKIP() << "no interface with a number in its name";
  const auto& [name, index] = *interface;
  Counters counters;
  counters.ipackets = 50;
  counters.ibytes = 5000;
  Platform::Sysctl::SetValue("test.interface", {4, 17, 0, 0, 3, static_cast<int>(index)},
                             Interface(static_cast<std::uint16_t>(index), name, kMac, counters));
  Platform::Sysctl::SetValue("test.neighbours4", {4, 17, 0, 2, 2, 0x400},
                             Join({Neighbour(4, {192, 168, 1, 1}, kMac, Route::kRtfLlInfo | Route::kRtfRouter),
                                   Neighbour(9, {10, 0, 0, 1}, kMac)}));
  Platform::Sysctl::SetValue("test.neighbours6", {4, 17, 0, 30, 2, 0x400}, {});

  auto* adapter = new SwiftComponent::EventReceiver<NetworkAwarenessActor>(nullptr);
  ASSERT_EQ(adapter->Initialize(), STATUS_SUCCESS);
  const Bytes loopback{0, 0, 0, 0, 0x01, 0x00, 0x00, 0x7F};
  Bytes v6(8, 0);
  v6.insert(v6.end(), {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  v6.resize(24, 0);

  constexpr std::size_t kRounds = 30;
  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
    std::shared_ptr<QVEvent> event;
    switch ((thread + round) % 3) {
      case 0:  // an IPv4 address added: one LocalIpAddressIP4
      case 1:  // an IPv6 address removed: one LocalIpAddressRemovedIP6
        event = QVEventNetworkIpChangeMacV2::initWithNotificationType({
            .notificationType = QVUInt32Number::numberWithValue((thread + round) % 3 == 0 ? 1 : 2),
            .addressFamily = QVUInt16Number::numberWithValue((thread + round) % 3 == 0 ? 2 : 30),
            .ipAddress = (thread + round) % 3 == 0 ? loopback : v6,
            .interfaceIndex = nullptr,
            .netLuidIndex = nullptr,
            .interfaceAlias = name,
            .universalFields = nullptr,
        });
        break;
      default:  // a rundown: two IPv4 neighbour lists
        event = QVEventNetworkAwarenessRundownMacV1::initWithUniversalFields({.universalFields = nullptr});
        break;
    }
    ASSERT_NE(event, nullptr);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(adapter->ProcessEvent(&context, event->event(), 0), STATUS_SUCCESS);
  });

  std::size_t added = 0, removed = 0, neighbours = 0, expectedAdded = 0, expectedRemoved = 0, rundowns = 0;
  for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::size_t kind = (thread + round) % 3;
      expectedAdded += kind == 0;
      expectedRemoved += kind == 1;
      rundowns += kind == 2;
    }
  }
  for (const auto& event : Thrown()) {
    if (auto v4 = std::dynamic_pointer_cast<QVEventLocalIpAddressIP4MacV1>(event)) {
      ++added;
      EXPECT_EQ(v4->interfaceAlias(), name);
      EXPECT_EQ(v4->interfaceIndex()->value(), index);
      EXPECT_EQ(v4->inOctets()->value(), 5000u);
    } else if (auto gone = std::dynamic_pointer_cast<QVEventLocalIpAddressRemovedIP6MacV1>(event)) {
      ++removed;
      EXPECT_EQ(gone->interfaceIndex()->value(), index);
      EXPECT_EQ(gone->localAddressIP6()->at(15), 7);
    } else if (auto list = std::dynamic_pointer_cast<QVEventNeighborListIP4MacV1>(event)) {
      ++neighbours;
      const auto at = list->interfaceIndex()->value();
      EXPECT_TRUE(at == 4u || at == 9u) << at;
    } else {
      ADD_FAILURE() << "unexpected event " << event->eventClass().name;
    }
  }
  EXPECT_EQ(added, expectedAdded);
  EXPECT_EQ(removed, expectedRemoved);
  EXPECT_EQ(neighbours, 2 * rundowns);
  adapter->Release();
}

}  // namespace

// The network awareness actor on a bus stand-in. Interface records and neighbour dumps are served as
// fixtures through the sysctl table (which takes precedence over the host's own dumps) for an interface
// of this machine whose name has a number.

#include "Source/Actors/NetworkAwareness/NetworkAwarenessActor.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "Platform/Sysctl/Sysctl.h"
#include "Tests/Source/Actors/NetworkAwareness/NumberedInterface.h"
#include "Tests/Source/Actors/NetworkAwareness/RouteFixtures.h"
#include "Tests/Source/EventSources/ThrownEvents.h"

namespace {

using namespace RouteFixtures;

using NetworkAwarenessTest::NumberedInterface;

class NetworkAwarenessActorTest : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    actor_ = NetworkAwarenessActor::initWithContext(nullptr);
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
  }
  void TearDown() override {
    for (const char* name : {"test.interface", "test.neighbours4", "test.neighbours6"})
      Platform::Sysctl::RemoveValue(name);
    handle_.reset();
    ThrownEventsFixture::TearDown();
  }
  // Serves `record` as the interface record of `index`.
  static void ServeInterface(unsigned index, Bytes record) {
    Platform::Sysctl::SetValue("test.interface", {4, 17, 0, 0, 3, static_cast<int>(index)}, std::move(record));
  }
  void Change(std::uint32_t type, std::uint16_t family, Bytes address, const std::string& alias) {
    auto event = QVEventNetworkIpChangeMacV2::initWithNotificationType({
        .notificationType = QVUInt32Number::numberWithValue(type),
        .addressFamily = QVUInt16Number::numberWithValue(family),
        .ipAddress = std::move(address),
        .interfaceIndex = nullptr,
        .netLuidIndex = nullptr,
        .interfaceAlias = alias,
        .universalFields = nullptr,
    });
    ASSERT_NE(event, nullptr);
    actor_->processEvent(event, handle_, 0);
  }
  void Rundown() {
    actor_->processEvent(QVEventNetworkAwarenessRundownMacV1::initWithUniversalFields({.universalFields = nullptr}),
                         handle_, 0);
  }

  std::shared_ptr<NetworkAwarenessActor> actor_;
  std::shared_ptr<QVFEventBus> handle_;
};

const Bytes kLoopbackData{0, 0, 0, 0, 0x01, 0x00, 0x00, 0x7F};

Bytes V6Data(std::initializer_list<std::uint8_t> address) {
  Bytes data(8, 0);
  data.insert(data.end(), address.begin(), address.end());
  data.resize(24, 0);
  return data;
}

TEST_F(NetworkAwarenessActorTest, AnAddedAddressCarriesTheInterfacesCounters) {
  const auto interface = NumberedInterface();
  if (!interface) GTEST_SKIP() << "no interface with a number in its name";
  const auto& [name, index] = *interface;
  Counters c;
  c.ipackets = 50;
  c.imcasts = 8;
  c.opackets = 40;
  c.omcasts = 1;
  c.ibytes = 5000;
  c.obytes = 4000;
  c.ierrors = 2;
  c.oerrors = 3;
  c.iqdrops = 4;
  c.collisions = 5;
  c.noproto = 6;
  ServeInterface(index, Interface(static_cast<std::uint16_t>(index), name, kMac, c));
  Change(1, 2, kLoopbackData, name);
  auto thrown = Thrown();
  ASSERT_EQ(thrown.size(), 1u);
  auto added = std::dynamic_pointer_cast<QVEventLocalIpAddressIP4MacV1>(thrown[0]);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->interfaceAlias(), name);
  EXPECT_EQ(added->interfaceIndex()->value(), index);
  EXPECT_EQ(added->netLuidIndex()->value(), *NetworkStatisticsManager::luid(name));
  EXPECT_EQ(added->interfaceType()->value(), 6u);
  EXPECT_EQ(added->physicalAddressLength()->value(), 6u);
  EXPECT_EQ(added->physicalAddress(), kMac);
  EXPECT_EQ(added->inUcastPkts()->value(), 42u);
  EXPECT_EQ(added->outUcastPkts()->value(), 39u);
  EXPECT_EQ(added->inMulticastPkts()->value(), 8u);
  EXPECT_EQ(added->outMulticastPkts()->value(), 1u);
  EXPECT_EQ(added->inOctets()->value(), 5000u);
  EXPECT_EQ(added->outOctets()->value(), 4000u);
  EXPECT_EQ(added->inErrors()->value(), 2u);
  EXPECT_EQ(added->outErrors()->value(), 3u);
  EXPECT_EQ(added->inDiscards()->value(), 9u);
  EXPECT_EQ(added->inUnknownProtos()->value(), 6u);
  // 127.0.0.1 as stored: the bytes 7F 00 00 01 in memory.
  const std::uint32_t stored = added->localAddressIP4()->value();
  EXPECT_EQ(std::memcmp(&stored, "\x7F\x00\x00\x01", 4), 0);
  EXPECT_GT(added->creationTimeStamp()->value(), 1'600'000'000);
  EXPECT_EQ(added->cloudRequestId(), std::nullopt);

  Change(1, 30, V6Data({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), name);
  thrown = Thrown();
  ASSERT_EQ(thrown.size(), 1u);
  auto added6 = std::dynamic_pointer_cast<QVEventLocalIpAddressIP6MacV1>(thrown[0]);
  ASSERT_NE(added6, nullptr);
  EXPECT_EQ(added6->localAddressIP6(), (Bytes{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(added6->inUcastPkts()->value(), 42u);
}

TEST_F(NetworkAwarenessActorTest, ARemovedAddressNamesTheInterface) {
  const auto interface = NumberedInterface();
  if (!interface) GTEST_SKIP() << "no interface with a number in its name";
  const auto& [name, index] = *interface;
  ServeInterface(index, Interface(static_cast<std::uint16_t>(index), name, kMac, {}));
  Change(2, 2, kLoopbackData, name);
  Change(2, 30, V6Data({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), name);
  const auto thrown = Thrown();
  ASSERT_EQ(thrown.size(), 2u);
  auto removed = std::dynamic_pointer_cast<QVEventLocalIpAddressRemovedIP4MacV1>(thrown[0]);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->interfaceIndex()->value(), index);
  EXPECT_EQ(removed->netLuidIndex()->value(), *NetworkStatisticsManager::luid(name));
  const std::uint32_t stored = removed->localAddressIP4()->value();
  EXPECT_EQ(std::memcmp(&stored, "\x7F\x00\x00\x01", 4), 0);
  auto removed6 = std::dynamic_pointer_cast<QVEventLocalIpAddressRemovedIP6MacV1>(thrown[1]);
  ASSERT_NE(removed6, nullptr);
  EXPECT_EQ(removed6->localAddressIP6()->at(15), 7);
}

TEST_F(NetworkAwarenessActorTest, ChangesThatThrowNothing) {
  const auto interface = NumberedInterface();
  const std::string name = interface ? interface->first : "eth0";
  struct Case {
    const char* what;
    std::uint32_t type;
    std::uint16_t family;
    Bytes data;
    std::string alias;
  };
  const Case cases[] = {
      {"family 17", 1, 17, kLoopbackData, name},
      {"no digits in the name", 1, 2, kLoopbackData, "lo"},
      {"an interface the host does not have", 1, 2, kLoopbackData, "nosuchif7"},
      {"removed from an interface the host does not have", 2, 2, kLoopbackData, "nosuchif7"},
      {"notification type 3", 3, 2, kLoopbackData, name},
      {"IPv4 data of 7 bytes", 1, 2, Bytes(7, 1), name},
      {"IPv6 data of 23 bytes", 1, 30, Bytes(23, 1), name},
  };
  for (const Case& c : cases) {
    Change(c.type, c.family, c.data, c.alias);
    EXPECT_TRUE(Thrown().empty()) << c.what;
  }
}

TEST_F(NetworkAwarenessActorTest, ARundownThrowsTheNeighbourListsOfEachFamily) {
  Platform::Sysctl::SetValue(
      "test.neighbours4", {4, 17, 0, 2, 2, 0x400},
      Join({Neighbour(4, {192, 168, 1, 1}, kMac, Route::kRtfLlInfo | Route::kRtfRouter),
            Neighbour(4, {192, 168, 1, 7}, {1, 2, 3, 4, 5, 6}), Neighbour(9, {10, 0, 0, 1}, kMac)}));
  Platform::Sysctl::SetValue("test.neighbours6", {4, 17, 0, 30, 2, 0x400}, {});
  Rundown();
  const auto thrown = Thrown();
  ASSERT_EQ(thrown.size(), 2u) << "no IPv6 neighbours: IPv4 lists only";
  auto first = std::dynamic_pointer_cast<QVEventNeighborListIP4MacV1>(thrown[0]);
  auto second = std::dynamic_pointer_cast<QVEventNeighborListIP4MacV1>(thrown[1]);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->interfaceIndex()->value(), 4u);
  EXPECT_EQ(first->neighborList(), "AA-BB-CC-00-11-22|192.168.1.1|1|01-02-03-04-05-06|192.168.1.7|0|");
  EXPECT_EQ(second->interfaceIndex()->value(), 9u);

  Platform::Sysctl::SetValue("test.neighbours6", {4, 17, 0, 30, 2, 0x400},
                             Neighbour(4, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, kMac));
  Rundown();
  const auto again = Thrown();
  ASSERT_EQ(again.size(), 3u);
  auto v6 = std::dynamic_pointer_cast<QVEventNeighborListIP6MacV1>(again[2]);
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->neighborList(), "AA-BB-CC-00-11-22|2001:db8::2|0|");
}

}  // namespace

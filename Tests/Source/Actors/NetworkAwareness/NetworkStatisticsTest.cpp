// Interface statistics: the luid rule, the record's mapping, and the host's own interfaces.

#include "Source/Actors/NetworkAwareness/NetworkStatistics.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "Tests/Source/Actors/NetworkAwareness/RouteFixtures.h"

namespace {

using namespace RouteFixtures;
using Error = NetworkStatisticsManager::Error;

TEST(NetworkStatistics, TheLuidIsTheFirstRunOfDigitsInTheName) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> luid;
  };
  const Case cases[] = {
      {"en0", 0},           {"utun12", 12},     {"bridge100", 100}, {"enp0s31f6", 0},
      {"lo", std::nullopt}, {"", std::nullopt}, {"veth007x9", 7},   {"if99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    const auto luid = NetworkStatisticsManager::luid(c.name);
    if (c.luid) {
      EXPECT_EQ(luid, *c.luid) << c.name;
    } else {
      EXPECT_EQ(luid, std::unexpected(Error::luidNotFound)) << c.name;
    }
  }
}

TEST(NetworkStatistics, NamesThatNameNoUsableInterface) {
  using Failure = NetworkStatisticsManager::Failure;
  EXPECT_EQ(NetworkStatisticsManager::statistics("lo").error(), Failure(Error::invalidInterfaceName));
  EXPECT_EQ(NetworkStatisticsManager::statistics("").error(), Failure(Error::invalidInterfaceName));
  EXPECT_EQ(NetworkStatisticsManager::statistics("\xC3\xA9th0").error(), Failure(Error::invalidInterfaceName));
  EXPECT_EQ(NetworkStatisticsManager::statistics("nosuchif42").error(), Failure(Error::interfaceNotFound));
}

TEST(NetworkStatistics, TheRecordMapsOntoTheStatistics) {
  Counters c;
  c.ipackets = 100;
  c.imcasts = 30;
  c.opackets = 5;
  c.omcasts = 9;  // more multicast than packets out
  c.ibytes = 1000;
  c.obytes = 2000;
  c.ierrors = 3;
  c.oerrors = 4;
  c.iqdrops = 0xFFFFFFF0u;
  c.collisions = 0x20;  // the sum overflows 32 bits
  c.noproto = 7;
  c.mtu = 9000;
  const Bytes other = Neighbour(2, {1, 2, 3, 4}, kMac);  // not an interface record: walked past
  auto s =
      NetworkStatisticsManager::statistics(RoutingMessages(Join({other, Interface(2, "en0", kMac, c)})), "en0", 2, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ucastIn, 70u);
  EXPECT_EQ(s->ucastOut, 0u);
  EXPECT_EQ(s->discardIn, 0xFFFFFFFFu);
  EXPECT_EQ(s->unknownIn, 7u);
  EXPECT_EQ(s->mtu, 9000u);
  EXPECT_EQ(s->physicalAddress, kMac);
  EXPECT_EQ(s->debugDescription(),
            "Name: en0\nType: 6\nLUID: 0\nMTU: 9000\nPackets In: 100\nPackets Out: 5\nMulticast In: 30\n"
            "Multicast Out: 9\nU-Cast In: 70\nU-Cast Out: 0\nOctet In: 1000\nOctet Out: 2000\nErrors In: 3\n"
            "Errors Out: 4\nDiscard In: 4294967295 (Discarded + Collisions)\nUnknown In: 7\n"
            "Physical Address: AABBCC001122");

  // More multicast than packets in: no unicast packets in.
  Counters in;
  in.ipackets = 3;
  in.imcasts = 4;
  in.opackets = 9;
  auto inverted = NetworkStatisticsManager::statistics(RoutingMessages(Interface(2, "en0", kMac, in)), "en0", 2, 0);
  ASSERT_TRUE(inverted.has_value());
  EXPECT_EQ(inverted->ucastIn, 0u);
  EXPECT_EQ(inverted->ucastOut, 9u);
}

TEST(NetworkStatistics, ALongNameIsReadButNeverPastItsRecord) {
  const Counters c;
  auto s =
      NetworkStatisticsManager::statistics(RoutingMessages(Interface(9, "bridge100", kMac, c)), "bridge100", 9, 100);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->physicalAddress, kMac);
  // A record claiming more name and address than its length: skipped, so no interface is found.
  const Bytes lying = Interface(9, "bridge100", kMac, c, Link(9, "bridge100", kMac, 20));
  EXPECT_EQ(NetworkStatisticsManager::statistics(RoutingMessages(lying), "bridge100", 9, 100).error(),
            Error::interfaceNotFound);
  // An interface record too short for its layout ends the walk.
  Bytes cut = Interface(9, "en0", kMac, c);
  cut.resize(120);
  cut[0] = 120;
  EXPECT_EQ(NetworkStatisticsManager::statistics(RoutingMessages(cut), "en0", 9, 0).error(),
            Error::invalidDataFromSysctl);
  EXPECT_EQ(NetworkStatisticsManager::statistics(RoutingMessages({}), "en0", 9, 0).error(), Error::interfaceNotFound);
}

}  // namespace

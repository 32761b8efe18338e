// Splitting routing messages and the neighbour summary, over fixtures.

#include "Source/Actors/NetworkAwareness/LocalNetwork.h"

#include <gtest/gtest.h>

#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Source/Actors/NetworkAwareness/RouteFixtures.h"

namespace {

using namespace RouteFixtures;

std::vector<Bytes> Split(Bytes buffer) {
  RoutingMessages messages(std::move(buffer));
  std::vector<Bytes> out;
  while (auto message = messages.next()) out.emplace_back(message->begin(), message->end());
  return out;
}

Bytes V6(std::initializer_list<std::uint8_t> leading, std::uint8_t last) {
  Bytes address(16, 0);
  std::copy(leading.begin(), leading.end(), address.begin());
  address[15] = last;
  return address;
}

class LocalNetworkTest : public ::testing::Test {
 protected:
  ScopedLogRecording log_;
};

TEST_F(LocalNetworkTest, SplittingStopsAtTheFirstBadHeader) {
  const Bytes first = Neighbour(4, {192, 168, 1, 1}, kMac);
  const Bytes second = Neighbour(5, {10, 0, 0, 1}, kMac);
  struct Case {
    const char* name;
    Bytes buffer;
    std::size_t messages;
    const char* line;  // the one error line, or null
  };
  Bytes zero = first;
  zero[0] = zero[1] = 0;
  Bytes tooLong = second;
  tooLong[0] = static_cast<std::uint8_t>(tooLong.size() + 1);
  const Case cases[] = {
      {"empty", {}, 0, nullptr},
      {"two", Join({first, second}), 2, nullptr},
      {"length 0 first", Join({zero, second}), 0, "Unexpected length for rtm_msglen: 0"},
      {"longer than left", Join({first, tooLong}), 1, "Invalid data. Length=129 Remaining Buffer=128"},
      {"short header", Join({first, Bytes(91, 1)}), 1,
       "Failed to deserialize rt_msghdr: valueTypeLargerThanBuffer(rt_msghdr, 91)"},
  };
  for (const Case& c : cases) {
    const auto before = log_.Texts().size();
    EXPECT_EQ(Split(c.buffer).size(), c.messages) << c.name;
    const auto texts = log_.Texts();
    if (c.line == nullptr) {
      EXPECT_EQ(texts.size(), before) << c.name;
    } else {
      ASSERT_EQ(texts.size(), before + 1) << c.name;
      EXPECT_EQ(texts.back(), c.line) << c.name;
    }
  }
  EXPECT_TRUE(LocalNetwork::summary(RoutingMessages(Join({zero, second}))).empty());
}

TEST_F(LocalNetworkTest, NeighboursOfOneInterfaceShareOneTextInMessageOrder) {
  const auto summary = LocalNetwork::summary(RoutingMessages(Join({
      Neighbour(4, {192, 168, 1, 1}, kMac, Route::kRtfLlInfo | Route::kRtfRouter),
      Neighbour(7, {10, 0, 0, 9}, {1, 2, 3, 4, 5, 6}),
      Neighbour(4, {192, 168, 1, 20}, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, Route::kRtfLlInfo | Route::kRtfGateway),
      Neighbour(4, {192, 168, 1, 21}, {0, 0, 0, 0, 0, 1}),
  })));
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary.at(4),
            "AA-BB-CC-00-11-22|192.168.1.1|1|0A-0B-0C-0D-0E-0F|192.168.1.20|1|00-00-00-00-00-01|192.168.1.21|0|");
  EXPECT_EQ(summary.at(7), "01-02-03-04-05-06|10.0.0.9|0|");
}

TEST_F(LocalNetworkTest, EntriesThatAreNotReported) {
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"4-byte link address", Neighbour(4, {192, 168, 1, 2}, {1, 2, 3, 4})},
      {"no link address", Neighbour(4, {192, 168, 1, 2}, {})},
      {"static", Neighbour(4, {192, 168, 1, 2}, kMac, Route::kRtfLlInfo | Route::kRtfStatic)},
      {"local", Neighbour(4, {192, 168, 1, 2}, kMac, Route::kRtfLlInfo | Route::kRtfLocal)},
      {"broadcast", Neighbour(4, {192, 168, 1, 255}, kMac, Route::kRtfLlInfo | Route::kRtfBroadcast)},
      {"multicast", Neighbour(4, {224, 0, 0, 1}, kMac, Route::kRtfLlInfo | Route::kRtfMulticast)},
      {"link-local IPv6", Neighbour(4, V6({0xFE, 0x80}, 1), kMac)},
      {"fec0 site-local IPv6 (bit 0x80 of its second byte)", Neighbour(4, V6({0xFE, 0xC0}, 1), kMac)},
      {"multicast IPv6", Neighbour(4, V6({0xFF, 0x02}, 1), kMac)},
      // The name and address claim more than the record's length holds: nothing past it is read.
      {"address past sdl_len", Neighbour(4, {192, 168, 1, 2}, kMac, Route::kRtfLlInfo, Link(4, "en0", kMac, 16))},
      {"address past the message", Neighbour(4, {192, 168, 1, 2}, {}, Route::kRtfLlInfo, Link(4, "", kMac, 0, 200))},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(LocalNetwork::summary(RoutingMessages(c.message)).empty()) << c.name;
  }
}

TEST_F(LocalNetworkTest, IPv6NeighboursBeyondLinkLocalAreKept) {
  const auto summary = LocalNetwork::summary(RoutingMessages(Join({
      Neighbour(3, V6({0xFE, 0x80}, 1), kMac),
      Neighbour(3, V6({0x20, 0x01, 0x0D, 0xB8}, 1), kMac),
  })));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary.at(3), "AA-BB-CC-00-11-22|2001:db8::1|0|");
}

TEST_F(LocalNetworkTest, ALinkAddressAfterALongNameIsReadFromTheMessage) {
  // 9 name bytes and 6 address bytes run 3 bytes past the 12 declared data bytes.
  const Bytes message = Neighbour(4, {192, 168, 1, 3}, {}, Route::kRtfLlInfo, Link(4, "bridge100", kMac));
  EXPECT_EQ(LocalNetwork::summary(RoutingMessages(message)).at(4), "AA-BB-CC-00-11-22|192.168.1.3|0|");
}

TEST_F(LocalNetworkTest, ShortMessagesAreLoggedAndSkipped) {
  Bytes shortV4 = Neighbour(4, {192, 168, 1, 1}, kMac);
  shortV4.resize(120);
  shortV4[0] = 120;
  Bytes shortCommon = shortV4;
  shortCommon.resize(100);
  shortCommon[0] = 100;
  const auto summary =
      LocalNetwork::summary(RoutingMessages(Join({shortCommon, shortV4, Neighbour(5, {1, 2, 3, 4}, kMac)})));
  EXPECT_EQ(summary.size(), 1u);
  const auto texts = log_.Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Could not cast sysctl data slice into route_msg_common. "
                      "Error=valueTypeLargerThanBuffer(route_msg_common, 100)"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Could not cast RoutingMessage.Element as route_msg_ipv4. "
                      "Error=valueTypeLargerThanBuffer(route_msg_ipv4, 120)"),
            texts.end());
}

}  // namespace

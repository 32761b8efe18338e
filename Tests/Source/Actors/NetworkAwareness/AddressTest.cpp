// Addresses from text, and the interface an address-change event names.

#include <gtest/gtest.h>

#include <cstring>

#include "Source/Actors/NetworkAwareness/AddressHelpers.h"
#include "Source/Actors/NetworkAwareness/NetworkInterface.h"

namespace {

TEST(AddressHelpers, ParseAndCompare) {
  auto ten = AddressHelpers::in_addr_from("10.0.0.1");
  ASSERT_TRUE(ten.has_value());
  std::uint8_t bytes[4];
  std::memcpy(bytes, &ten->s_addr, 4);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[3], 0x01);
  for (const char* bad : {"10.0.0", "fe80::1", ""}) {
    EXPECT_EQ(AddressHelpers::in_addr_from(bad).error(), (NSError{NSPOSIXErrorDomain, 100022, {}})) << bad;
  }
  EXPECT_EQ(AddressHelpers::in6_addr_from("10.0.0.1").error().code, 100022);
  EXPECT_TRUE(AddressHelpers::equal(*AddressHelpers::in_addr_from("192.168.1.1"),
                                    *AddressHelpers::in_addr_from("192.168.1.1")));
  EXPECT_FALSE(AddressHelpers::equal(*AddressHelpers::in_addr_from("192.168.1.1"),
                                     *AddressHelpers::in_addr_from("192.168.1.2")));
  EXPECT_TRUE(AddressHelpers::equal(*AddressHelpers::in6_addr_from("2001:db8::1"),
                                    *AddressHelpers::in6_addr_from("2001:DB8:0::1")));
  EXPECT_FALSE(AddressHelpers::equal(*AddressHelpers::in6_addr_from("2001:db8::1"),
                                     *AddressHelpers::in6_addr_from("2001:db8::2")));
}

TEST(NetworkInterface, AddressesFromTheEventsBytes) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes data;
    std::uint16_t family;
    std::optional<std::string> text;  // none: refused
  };
  Bytes v6(24, 0);
  v6[8] = 0x20;
  v6[9] = 0x01;
  v6[10] = 0x0D;
  v6[11] = 0xB8;
  v6[23] = 0x01;
  Bytes shortV6 = v6;
  shortV6.resize(23);
  const Case cases[] = {
      {"loopback", {9, 9, 9, 9, 0x01, 0x00, 0x00, 0x7F}, 2, "127.0.0.1"},
      {"longer IPv4 data", {0, 0, 0, 0, 4, 3, 168, 192, 0xEE}, 2, "192.168.3.4"},
      {"IPv4 data of 7 bytes", {0, 0, 0, 0, 1, 0, 0}, 2, std::nullopt},
      {"IPv6", v6, 30, "2001:db8::1"},
      {"IPv6 data of 23 bytes", shortV6, 30, std::nullopt},
      {"family 17", {0, 0, 0, 0, 1, 0, 0, 127}, 17, std::nullopt},
  };
  for (const Case& c : cases) {
    auto made = NetworkInterface::from(c.data, c.family, "en0");
    if (!c.text) {
      EXPECT_FALSE(made.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(made.has_value()) << c.name;
    EXPECT_EQ(made->name, "en0");
    EXPECT_EQ(made->addresses, std::set<std::string>{*c.text}) << c.name;
  }
  EXPECT_EQ(std::get<NetworkInterface::Error>(NetworkInterface::from(Bytes(8), 17, "en0").error()),
            NetworkInterface::Error::unsupportedAddressFamily);
}

}  // namespace

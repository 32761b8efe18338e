#pragma once
// An interface named by an address-change event, with the one address the event carries in text form.
// The event's IpAddress bytes hold an IPv4 address at bytes 4 to 7 (a little-endian value, byte-swapped:
// the dotted form lists byte 7 first) or an IPv6 address at bytes 8 to 23; shorter data is refused.

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "Events/Typed/EventClasses.h"
#include "Source/utils/NSError.h"

struct NetworkInterface {
  enum class IPVersion { IPv4, IPv6 };
  enum class Error { invalidEvent, unsupportedAddressFamily };

  // Address families as the event carries them.
  static constexpr std::uint16_t kFamilyIPv4 = 2;
  static constexpr std::uint16_t kFamilyIPv6 = 30;
  static constexpr std::size_t kIPv4DataLength = 8;
  static constexpr std::size_t kIPv6DataLength = 24;

  std::string name;
  IPVersion version = IPVersion::IPv4;
  std::set<std::string> addresses;

  static std::expected<NetworkInterface, std::variant<Error, NSError>> from(const QVEventNetworkIpChangeMacV2& event);
  static std::expected<NetworkInterface, std::variant<Error, NSError>> from(std::span<const std::uint8_t> address,
                                                                            std::uint16_t family,
                                                                            const std::string& alias);
  static std::expected<std::string, NSError> socketAddressToStringIPv4(std::span<const std::uint8_t> address);
  static std::expected<std::string, NSError> socketAddressToStringIPv6(std::span<const std::uint8_t> address);
};

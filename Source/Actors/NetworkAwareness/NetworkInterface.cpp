#include "Source/Actors/NetworkAwareness/NetworkInterface.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

using Failure = std::variant<NetworkInterface::Error, NSError>;

std::expected<NetworkInterface, Failure> NetworkInterface::from(const QVEventNetworkIpChangeMacV2& event) {
  const auto address = event.ipAddress();
  const auto alias = event.interfaceAlias();
  const auto family = event.addressFamily();
  if (!address || !alias || family == nullptr) return std::unexpected(Error::invalidEvent);
  return from(*address, family->value(), *alias);
}

std::expected<NetworkInterface, Failure> NetworkInterface::from(std::span<const std::uint8_t> address,
                                                                std::uint16_t family, const std::string& alias) {
  std::expected<std::string, NSError> text;
  NetworkInterface made;
  made.name = alias;
  if (family == kFamilyIPv4) {
    made.version = IPVersion::IPv4;
    text = socketAddressToStringIPv4(address);
  } else if (family == kFamilyIPv6) {
    made.version = IPVersion::IPv6;
    text = socketAddressToStringIPv6(address);
  } else {
    return std::unexpected(Error::unsupportedAddressFamily);
  }
  if (!text) return std::unexpected(text.error());
  made.addresses.insert(*text);
  return made;
}

std::expected<std::string, NSError> NetworkInterface::socketAddressToStringIPv4(std::span<const std::uint8_t> address) {
  if (address.size() < kIPv4DataLength) return std::unexpected(NSError::posix(EINVAL));
  // The little-endian value at bytes 4 to 7, byte-swapped: its bytes in memory are 7, 6, 5, 4.
  const std::uint8_t bytes[4] = {address[7], address[6], address[5], address[4]};
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, bytes, text, sizeof text) == nullptr) return std::unexpected(NSError::posix(errno));
  return std::string(text);
}

std::expected<std::string, NSError> NetworkInterface::socketAddressToStringIPv6(std::span<const std::uint8_t> address) {
  if (address.size() < kIPv6DataLength) return std::unexpected(NSError::posix(EINVAL));
  char text[46] = {};
  if (::inet_ntop(AF_INET6, address.data() + 8, text, sizeof text) == nullptr) {
    return std::unexpected(NSError::posix(errno));
  }
  return std::string(text);
}

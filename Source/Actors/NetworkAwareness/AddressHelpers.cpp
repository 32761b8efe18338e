#include "Source/Actors/NetworkAwareness/AddressHelpers.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace AddressHelpers {
namespace {

template <class Address>
std::expected<Address, NSError> Parse(int family, const std::string& text) {
  Address address{};
  const int result = ::inet_pton(family, text.c_str(), &address);
  if (result == 1) return address;
  if (result == 0) return std::unexpected(NSError{NSPOSIXErrorDomain, kInvalidAddressCode, {}});
  return std::unexpected(NSError::posix(errno));
}

}  // namespace

std::expected<in_addr, NSError> in_addr_from(const std::string& text) { return Parse<in_addr>(AF_INET, text); }
std::expected<in6_addr, NSError> in6_addr_from(const std::string& text) { return Parse<in6_addr>(AF_INET6, text); }

bool equal(const in6_addr& a, const in6_addr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace AddressHelpers

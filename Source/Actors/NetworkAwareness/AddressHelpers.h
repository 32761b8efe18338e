#pragma once
// IPv4 and IPv6 addresses from text (the platform's presentation-to-network conversion), with equality.
// Text that is no address of the family fails with the POSIX-domain code 100022; a failing conversion
// with its errno.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "Source/utils/NSError.h"

namespace AddressHelpers {

// The platform's POSIX code for an invalid address text.
inline constexpr std::int64_t kInvalidAddressCode = 100022;

std::expected<in_addr, NSError> in_addr_from(const std::string& text);
std::expected<in6_addr, NSError> in6_addr_from(const std::string& text);

inline bool equal(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr; }
bool equal(const in6_addr& a, const in6_addr& b);

}  // namespace AddressHelpers

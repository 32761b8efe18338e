#pragma once
// The host's neighbours (ARP and neighbour-discovery entries) as one text per interface index: for each
// neighbour its link-layer address, "|", its IP address, "|", "1" for a router or gateway else "0", "|".
// Read from the routing sysctl's neighbour dump.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "Source/Actors/NetworkAwareness/RoutingMessages.h"

namespace LocalNetwork {

enum class Error { invalidEthernetAddress };

// Interface index to neighbour text.
using Summary = std::map<std::int64_t, std::string>;

// Family 2 (IPv4) or 30 (IPv6); empty on any failure.
Summary summary(int family);
Summary summary(RoutingMessages messages);

// One message: "link address|IP address", or none when it is too short or its addresses don't format.
std::optional<std::string> parseIpv4(std::span<const std::uint8_t> message);
std::optional<std::string> parseIPv6(std::span<const std::uint8_t> message);

// The link-layer address of the socket address starting `linkAddress` (which runs to the message's end):
// at least 6 bytes, each as two upper-case hexadecimal digits, joined with "-". The address must lie
// within the record's sdl_len and within the message.
std::expected<std::string, Error> formattedEthernetAddress(std::span<const std::uint8_t> linkAddress);

}  // namespace LocalNetwork

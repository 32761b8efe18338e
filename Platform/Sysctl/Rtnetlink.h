#pragma once
// The host's neighbour table and interface records, read over a NETLINK_ROUTE socket. The reply parsers
// take the kernel's bytes as they came and check every length before reading (a fuzz target drives
// them); the queries open a socket per call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Platform::Sysctl::Rtnetlink {

struct Neighbour {
  int family = 0;  // Linux's address family of `destination`
  std::uint32_t interfaceIndex = 0;
  std::uint16_t state = 0;  // NUD_*
  std::uint8_t flags = 0;   // NTF_*
  std::uint8_t type = 0;    // RTN_*
  std::vector<std::uint8_t> destination;
  std::vector<std::uint8_t> linkAddress;  // empty when the entry has none
};

struct LinkCounters {
  std::uint64_t rxPackets = 0, txPackets = 0, rxBytes = 0, txBytes = 0, rxErrors = 0, txErrors = 0;
  std::uint64_t rxDropped = 0, multicast = 0, collisions = 0, rxNoHandler = 0;
};

struct Link {
  std::uint32_t index = 0;
  std::uint16_t hardwareType = 0;  // ARPHRD_*
  std::uint32_t flags = 0;         // Linux IFF_*
  std::string name;
  std::vector<std::uint8_t> address;
  std::uint32_t mtu = 0;
  LinkCounters counters;
};

// What one reply datagram held: the entries of our messages, whether the dump or answer is complete, and
// the kernel's error (a positive errno) when it sent one.
template <class T>
struct Replies {
  std::vector<T> entries;
  bool done = false;
  int error = 0;
};

Replies<Neighbour> ParseNeighbourReplies(std::span<const std::uint8_t> bytes);
Replies<Link> ParseLinkReplies(std::span<const std::uint8_t> bytes);

// The neighbour entries of a Linux address family (AF_INET, AF_INET6); an errno value on failure.
std::expected<std::vector<Neighbour>, int> DumpNeighbours(int linuxFamily);
// Every interface, in the kernel's order; an errno value on failure.
std::expected<std::vector<Link>, int> DumpLinks();
// The interface of `index`; none when there is no such interface; an errno value on failure.
std::expected<std::optional<Link>, int> GetLink(std::uint32_t index);

}  // namespace Platform::Sysctl::Rtnetlink

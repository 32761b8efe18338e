#pragma once
// The host's neighbour table and interface records, read over a NETLINK_ROUTE socket. The reply parsers
// take the kernel's bytes as they came and check every length before reading (a fuzz target drives
// them); the queries open a socket per call.
//
// Only the kernel's answer to our own request is read: a datagram whose sender is not the kernel (port
// 0, no group) is dropped whole, and a message whose sequence number or port is not the request's is
// passed by, a DONE or error message included; both are counted, never mixed into the answer.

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

// The request an answer belongs to: its sequence number and the port of the socket that sent it.
struct Answering {
  std::uint32_t sequence = 0;
  std::uint32_t portId = 0;
};

// What one reply datagram held: the entries of the messages answering the request, whether the dump or
// answer is complete, the kernel's error (a positive errno) when it sent one, how many messages
// answered the request, and how many were passed by as not answering it.
template <class T>
struct Replies {
  std::vector<T> entries;
  bool done = false;
  int error = 0;
  std::size_t answered = 0;
  std::size_t skipped = 0;
};

Replies<Neighbour> ParseNeighbourReplies(std::span<const std::uint8_t> bytes, Answering answering);
Replies<Link> ParseLinkReplies(std::span<const std::uint8_t> bytes, Answering answering);

// A NETLINK_ROUTE socket bound to a port the kernel picks, with a bounded receive wait: each query
// sends one request on it and reads the kernel's answer to that request.
class RouteSocket {
 public:
  // An errno value when the socket cannot be opened or bound.
  static std::expected<RouteSocket, int> Open();
  RouteSocket(RouteSocket&& other) noexcept;
  RouteSocket& operator=(RouteSocket&&) = delete;
  RouteSocket(const RouteSocket&) = delete;
  ~RouteSocket();

  int fd() const { return fd_; }
  std::uint32_t portId() const { return portId_; }
  // The sequence number the next request gets.
  std::uint32_t nextSequence() const { return sequence_; }
  // Datagrams of other senders and messages of other requests passed by so far.
  std::uint64_t skipped() const { return skipped_; }

  std::expected<std::vector<Neighbour>, int> DumpNeighbours(int linuxFamily);
  std::expected<std::vector<Link>, int> DumpLinks();
  std::expected<std::optional<Link>, int> GetLink(std::uint32_t index);

 private:
  RouteSocket(int fd, std::uint32_t portId, std::uint32_t sequence) : fd_(fd), portId_(portId), sequence_(sequence) {}
  template <class T, class Request>
  std::expected<std::vector<T>, int> Query(Request request,
                                           Replies<T> (*parse)(std::span<const std::uint8_t>, Answering));

  int fd_ = -1;
  std::uint32_t portId_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint64_t skipped_ = 0;
};

// Each of these asks on a RouteSocket of its own.
// The neighbour entries of a Linux address family (AF_INET, AF_INET6); an errno value on failure.
std::expected<std::vector<Neighbour>, int> DumpNeighbours(int linuxFamily);
// Every interface, in the kernel's order; an errno value on failure.
std::expected<std::vector<Link>, int> DumpLinks();
// The interface of `index`; none when there is no such interface; an errno value on failure.
std::expected<std::optional<Link>, int> GetLink(std::uint32_t index);

}  // namespace Platform::Sysctl::Rtnetlink

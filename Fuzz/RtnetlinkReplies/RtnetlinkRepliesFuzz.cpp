// Netlink reply datagrams (the kernel's, or damaged) through the neighbour and link parsers, and what
// they read through the routing records' encoders: the encoded neighbours must split into exactly one
// routing message each. The request the datagram is taken to answer is the first message's (so the
// corpus's own replies are read through), or the next one (most messages are then passed by): an
// entry only ever comes from a message that answered, and no message is counted twice.

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Sysctl/RouteRecords.h"
#include "Platform/Sysctl/RouteTables.h"
#include "Source/Actors/NetworkAwareness/RoutingMessages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QVMLogging::setLoggingLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Rt = Platform::Sysctl::Rtnetlink;
  namespace Route = Platform::Sysctl::Route;
  const std::span<const std::uint8_t> bytes(data, size);
  Rt::Answering first{};
  if (size >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, data, sizeof header);
    first = {header.nlmsg_seq, header.nlmsg_pid};
  }
  const Rt::Answering other{first.sequence + 1, first.portId};
  for (const auto& replies : {Rt::ParseNeighbourReplies(bytes, other), Rt::ParseNeighbourReplies(bytes, first)}) {
    if (replies.entries.size() > replies.answered || replies.answered + replies.skipped > size / sizeof(nlmsghdr)) {
      std::abort();
    }
  }
  const auto strangers = Rt::ParseLinkReplies(bytes, other);
  if (strangers.entries.size() > strangers.answered) std::abort();
  const auto neighbours = Rt::ParseNeighbourReplies(bytes, first);
  for (const std::uint8_t family : {Route::kAfInet, Route::kAfInet6}) {
    std::size_t expected = 0;
    for (const auto& n : neighbours.entries) expected += n.destination.size() == (family == Route::kAfInet ? 4u : 16u);
    RoutingMessages messages(Route::EncodeNeighbours(neighbours.entries, family));
    std::size_t count = 0;
    while (messages.next()) ++count;
    if (count != expected) std::abort();
  }
  for (const auto& link : Rt::ParseLinkReplies(bytes, first).entries) {
    RoutingMessages messages(Route::EncodeInterface(link));
    if (!messages.next() || messages.next()) std::abort();
  }
  return 0;
}

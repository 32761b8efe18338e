// Netlink reply datagrams (the kernel's, or damaged) through the neighbour and link parsers, and what
// they read through the routing records' encoders: the encoded neighbours must split into exactly one
// routing message each.

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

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
  const auto neighbours = Rt::ParseNeighbourReplies(bytes);
  for (const std::uint8_t family : {Route::kAfInet, Route::kAfInet6}) {
    std::size_t expected = 0;
    for (const auto& n : neighbours.entries) expected += n.destination.size() == (family == Route::kAfInet ? 4u : 16u);
    RoutingMessages messages(Route::EncodeNeighbours(neighbours.entries, family));
    std::size_t count = 0;
    while (messages.next()) ++count;
    if (count != expected) std::abort();
  }
  for (const auto& link : Rt::ParseLinkReplies(bytes).entries) {
    RoutingMessages messages(Route::EncodeInterface(link));
    if (!messages.next() || messages.next()) std::abort();
  }
  return 0;
}

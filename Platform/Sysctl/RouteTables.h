#pragma once
// The routing sysctls, built from the host's rtnetlink: {CTL_NET, PF_ROUTE, 0, family, NET_RT_FLAGS,
// RTF_LLINFO} gives the neighbour entries of family 2 or 30 as RTM_GET messages, and {CTL_NET, PF_ROUTE,
// 0, 0, NET_RT_IFLIST, index} the RTM_IFINFO message of one interface (every interface for index 0), in
// the layouts of RouteRecords.h. The encoders are separate so tests can feed them fixtures.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Sysctl/Rtnetlink.h"

namespace Platform::Sysctl::Route {

using Bytes = std::vector<std::uint8_t>;

// The messages of `neighbours` whose destination has the length of `recordFamily` (kAfInet or
// kAfInet6), in order.
Bytes EncodeNeighbours(const std::vector<Rtnetlink::Neighbour>& neighbours, std::uint8_t recordFamily);
// The RTM_IFINFO message of one interface. Counters keep their low 32 bits, as the record's do.
Bytes EncodeInterface(const Rtnetlink::Link& link);

// True for the MIBs above.
bool Serves(std::span<const int> mib);
// The value of a served MIB, read now; an errno value when the host cannot be asked.
std::expected<Bytes, int> Value(std::span<const int> mib);

}  // namespace Platform::Sysctl::Route

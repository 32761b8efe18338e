#include "Source/Actors/NetworkAwareness/LocalNetwork.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

#include "CoreUtils/Log.h"
#include "Platform/Sysctl/RouteRecords.h"
#include "Source/utils/Data.h"
#include "Source/utils/SysctlHelper.h"

namespace LocalNetwork {
namespace {

namespace Route = Platform::Sysctl::Route;

constexpr std::int32_t kSkippedFlags =
    Route::kRtfLocal | Route::kRtfBroadcast | Route::kRtfMulticast | Route::kRtfStatic;

}  // namespace

Summary summary(int family) {
  const std::int32_t mib[] = {Route::kCtlNet, Route::kPfRoute, 0, family, Route::kNetRtFlags, Route::kRtfLlInfo};
  auto result = SysctlHelper::query(mib);
  if (!result || result->empty() || std::all_of(result->begin(), result->end(), [](std::int8_t b) { return b == 0; })) {
    return {};
  }
  return summary(RoutingMessages(std::vector<std::uint8_t>(result->begin(), result->end())));
}

Summary summary(RoutingMessages messages) {
  Summary neighbours;
  while (auto message = messages.next()) {
    const auto common = Data::value<Route::route_msg_common>(*message);
    if (!common) {
      Log::error([&] {
        return "Could not cast sysctl data slice into route_msg_common. Error=" + common.error().description();
      });
      continue;
    }
    const std::int32_t flags = common->header.rtm_flags;
    if ((flags & kSkippedFlags) != 0) continue;
    const char* router = (flags & (Route::kRtfRouter | Route::kRtfGateway)) != 0 ? "1" : "0";
    std::optional<std::string> entry;
    const std::uint8_t addressFamily = common->address[1];
    if (addressFamily == Route::kAfInet) {
      entry = parseIpv4(*message);
    } else if (addressFamily == Route::kAfInet6) {
      entry = parseIPv6(*message);
    }
    if (!entry) continue;
    neighbours[common->header.rtm_index] += *entry + "|" + router + "|";
  }
  return neighbours;
}

std::optional<std::string> parseIpv4(std::span<const std::uint8_t> message) {
  const auto route = Data::value<Route::route_msg_ipv4>(message);
  if (!route) {
    Log::error([&] {
      return "Could not cast RoutingMessage.Element as route_msg_ipv4. Error=" + route.error().description();
    });
    return std::nullopt;
  }
  auto link = formattedEthernetAddress(message.subspan(offsetof(Route::route_msg_ipv4, link)));
  if (!link) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, route->address.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return *link + "|" + text;
}

std::optional<std::string> parseIPv6(std::span<const std::uint8_t> message) {
  const auto route = Data::value<Route::route_msg_ipv6>(message);
  if (!route) {
    Log::error([&] {
      return "Could not cast Routingmessages.Element as route_msg_ipv6. Error=" + route.error().description();
    });
    return std::nullopt;
  }
  const std::uint8_t* address = route->address.sin6_addr;
  // Multicast and link-local neighbours are not reported.
  if (address[0] == 0xFF || (address[0] == 0xFE && (address[1] & 0x80) != 0)) return std::nullopt;
  auto link = formattedEthernetAddress(message.subspan(offsetof(Route::route_msg_ipv6, link)));
  if (!link) return std::nullopt;
  char text[46] = {};
  if (::inet_ntop(AF_INET6, address, text, sizeof text) == nullptr) return std::nullopt;
  return *link + "|" + text;
}

std::expected<std::string, Error> formattedEthernetAddress(std::span<const std::uint8_t> linkAddress) {
  const auto record = Data::value<Route::sockaddr_dl>(linkAddress);
  if (!record || record->sdl_alen < 6) return std::unexpected(Error::invalidEthernetAddress);
  // The name and address may run past the record's 12 declared data bytes; they are read only as far as
  // the record's own length and the message reach.
  const std::size_t extent = std::min<std::size_t>(record->sdl_len, linkAddress.size());
  const std::size_t start = offsetof(Route::sockaddr_dl, sdl_data) + record->sdl_nlen;
  if (start + record->sdl_alen > extent) return std::unexpected(Error::invalidEthernetAddress);
  std::string text;
  for (std::size_t i = 0; i < record->sdl_alen; ++i) {
    if (i != 0) text.push_back('-');
    text += Data::hexString(linkAddress.subspan(start + i, 1));
  }
  return text;
}

}  // namespace LocalNetwork

#include "Source/Actors/NetworkAwareness/NetworkStatistics.h"

#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>

#include "Platform/Sysctl/RouteRecords.h"
#include "Source/utils/Data.h"
#include "Source/utils/SysctlHelper.h"

namespace {

namespace Route = Platform::Sysctl::Route;

}  // namespace

std::string NetworkStatistics::debugDescription() const {
  auto n = [](auto value) { return std::to_string(value); };
  return "Name: " + name + "\nType: " + n(type) + "\nLUID: " + n(luid) + "\nMTU: " + n(mtu) +
         "\nPackets In: " + n(packetsIn) + "\nPackets Out: " + n(packetsOut) + "\nMulticast In: " + n(multicastIn) +
         "\nMulticast Out: " + n(multicastOut) + "\nU-Cast In: " + n(ucastIn) + "\nU-Cast Out: " + n(ucastOut) +
         "\nOctet In: " + n(octetIn) + "\nOctet Out: " + n(octetOut) + "\nErrors In: " + n(errorIn) +
         "\nErrors Out: " + n(errorOut) + "\nDiscard In: " + n(discardIn) +
         " (Discarded + Collisions)\nUnknown In: " + n(unknownIn) +
         "\nPhysical Address: " + Data::hexString(physicalAddress);
}

std::expected<std::uint64_t, NetworkStatisticsManager::Error> NetworkStatisticsManager::luid(const std::string& name) {
  const auto first = std::find_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (first == name.end()) return std::unexpected(Error::luidNotFound);
  const auto last = std::find_if(first, name.end(), [](char c) { return c < '0' || c > '9'; });
  // A run of digits too long for a signed 64-bit number names no interface number.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(&*first, &*first + (last - first), value);
  if (error != std::errc{}) return std::unexpected(Error::luidNotFound);
  return static_cast<std::uint64_t>(value);
}

std::expected<NetworkStatistics, NetworkStatisticsManager::Failure> NetworkStatisticsManager::statistics(
    const std::string& name) {
  const bool ascii = !name.empty() && std::all_of(name.begin(), name.end(),
                                                  [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return std::unexpected(Error::invalidInterfaceName);
  auto number = luid(name);
  if (!number) return std::unexpected(Error::invalidInterfaceName);
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0 || index > static_cast<unsigned>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(Error::interfaceNotFound);
  }
  const std::int32_t mib[] = {
      Route::kCtlNet, Route::kPfRoute, 0, 0, Route::kNetRtIfList, static_cast<std::int32_t>(index)};
  auto result = SysctlHelper::query(mib);
  if (!result) return std::unexpected(result.error());
  if (result->empty() || std::all_of(result->begin(), result->end(), [](std::int8_t b) { return b == 0; })) {
    return std::unexpected(Error::invalidDataFromSysctl);
  }
  auto made =
      statistics(RoutingMessages(std::vector<std::uint8_t>(result->begin(), result->end())), name, index, *number);
  if (!made) return std::unexpected(made.error());
  return *made;
}

std::expected<NetworkStatistics, NetworkStatisticsManager::Error> NetworkStatisticsManager::statistics(
    RoutingMessages messages, const std::string& name, std::uint32_t index, std::uint64_t luid) {
  while (auto message = messages.next()) {
    const auto header = Data::value<Route::rt_msghdr>(*message);
    if (!header || header->rtm_version != Route::kRtmVersion || header->rtm_type != Route::kRtmIfInfo) continue;
    const auto record = Data::value<Route::network_statistics_msg>(*message);
    if (!record) return std::unexpected(Error::invalidDataFromSysctl);
    // The name and address are read from the message as far as the link record's own length and the
    // message reach, so a long name (bridge100 with its 6 address bytes) is read, never past the end.
    const Route::sockaddr_dl& link = record->link;
    const std::size_t linkOffset = offsetof(Route::network_statistics_msg, link);
    const std::size_t extent = std::min<std::size_t>(link.sdl_len, message->size() - linkOffset);
    const std::size_t start = offsetof(Route::sockaddr_dl, sdl_data) + link.sdl_nlen;
    if (start + link.sdl_alen > extent) continue;
    const auto address = message->subspan(linkOffset + start, link.sdl_alen);

    const Route::if_data& data = record->header.ifm_data;
    NetworkStatistics s;
    s.name = name;
    s.index = index;
    s.luid = luid;
    s.type = data.ifi_type;
    s.mtu = data.ifi_mtu;
    s.packetsIn = data.ifi_ipackets;
    s.packetsOut = data.ifi_opackets;
    s.multicastIn = data.ifi_imcasts;
    s.multicastOut = data.ifi_omcasts;
    s.ucastIn = data.ifi_ipackets >= data.ifi_imcasts ? data.ifi_ipackets - data.ifi_imcasts : 0;
    s.ucastOut = data.ifi_opackets >= data.ifi_omcasts ? data.ifi_opackets - data.ifi_omcasts : 0;
    s.octetIn = data.ifi_ibytes;
    s.octetOut = data.ifi_obytes;
    s.errorIn = data.ifi_ierrors;
    s.errorOut = data.ifi_oerrors;
    const std::uint64_t discards = std::uint64_t{data.ifi_iqdrops} + data.ifi_collisions;
    s.discardIn = discards > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(discards);
    s.unknownIn = data.ifi_noproto;
    s.physicalAddress.assign(address.begin(), address.end());
    return s;
  }
  return std::unexpected(Error::interfaceNotFound);
}

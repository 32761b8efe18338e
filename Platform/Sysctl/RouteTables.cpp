#include "Platform/Sysctl/RouteTables.h"

// glibc's interface header before the kernel's, which it then keeps from redefining its names.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Sysctl/RouteRecords.h"

namespace Platform::Sysctl::Route {
namespace {

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

template <class T>
void Append(Bytes& out, const T& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// A link-layer socket address holding `name` then `address`, at least the declared 20 bytes, padded
// to a multiple of 4. Name and address are cut so the length fits its byte.
Bytes LinkAddress(std::uint32_t index, std::uint8_t type, std::span<const std::uint8_t> name,
                  std::span<const std::uint8_t> address) {
  constexpr std::size_t kHeader = offsetof(sockaddr_dl, sdl_data);
  constexpr std::size_t kMostData = 252 - kHeader;
  name = name.first(std::min(name.size(), kMostData));
  address = address.first(std::min(address.size(), kMostData - name.size()));
  const std::size_t length = std::max(sizeof(sockaddr_dl), kHeader + name.size() + address.size());
  Bytes out(Align4(length), 0);
  sockaddr_dl head{};
  head.sdl_len = static_cast<std::uint8_t>(length);
  head.sdl_family = kAfLink;
  head.sdl_index = static_cast<std::uint16_t>(index);
  head.sdl_type = type;
  head.sdl_nlen = static_cast<std::uint8_t>(name.size());
  head.sdl_alen = static_cast<std::uint8_t>(address.size());
  std::memcpy(out.data(), &head, kHeader);
  std::copy(name.begin(), name.end(), out.begin() + kHeader);
  std::copy(address.begin(), address.end(), out.begin() + static_cast<std::ptrdiff_t>(kHeader + name.size()));
  return out;
}

std::int32_t NeighbourFlags(const Rtnetlink::Neighbour& neighbour) {
  std::int32_t flags = kRtfUp | kRtfHost | kRtfLlInfo;
  if ((neighbour.flags & NTF_ROUTER) != 0) flags |= kRtfRouter;
  if ((neighbour.state & NUD_PERMANENT) != 0) flags |= kRtfStatic;
  if (neighbour.type == RTN_LOCAL) flags |= kRtfLocal;
  if (neighbour.type == RTN_BROADCAST) flags |= kRtfBroadcast;
  if (neighbour.type == RTN_MULTICAST) flags |= kRtfMulticast;
  return flags;
}

std::uint8_t InterfaceType(std::uint16_t hardwareType) {
  switch (hardwareType) {
    case ARPHRD_ETHER:
      return kIftEther;
    case ARPHRD_LOOPBACK:
      return kIftLoop;
    default:
      return kIftOther;
  }
}

std::int32_t InterfaceFlags(std::uint32_t linuxFlags) {
  struct Pair {
    std::uint32_t linux;
    std::int32_t record;
  };
  static constexpr Pair kPairs[] = {{IFF_UP, kIffUp},
                                    {IFF_BROADCAST, kIffBroadcast},
                                    {IFF_LOOPBACK, kIffLoopback},
                                    {IFF_POINTOPOINT, kIffPointToPoint},
                                    {IFF_RUNNING, kIffRunning},
                                    {IFF_NOARP, kIffNoArp},
                                    {IFF_PROMISC, kIffPromisc},
                                    {IFF_MULTICAST, kIffMulticast}};
  std::int32_t flags = 0;
  for (const Pair& pair : kPairs) {
    if ((linuxFlags & pair.linux) != 0) flags |= pair.record;
  }
  return flags;
}

std::uint32_t Low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

Bytes EncodeNeighbours(const std::vector<Rtnetlink::Neighbour>& neighbours, std::uint8_t recordFamily) {
  const std::size_t addressLength = recordFamily == kAfInet ? 4 : 16;
  Bytes out;
  for (const Rtnetlink::Neighbour& neighbour : neighbours) {
    if (neighbour.destination.size() != addressLength) continue;
    Bytes address;
    if (recordFamily == kAfInet) {
      sockaddr_in_record in{};
      in.sin_len = sizeof in;
      in.sin_family = kAfInet;
      std::memcpy(in.sin_addr, neighbour.destination.data(), 4);
      Append(address, in);
    } else {
      sockaddr_in6_record in6{};
      in6.sin6_len = sizeof in6;
      in6.sin6_family = kAfInet6;
      std::memcpy(in6.sin6_addr, neighbour.destination.data(), 16);
      Append(address, in6);
    }
    const std::uint8_t type = neighbour.linkAddress.size() == 6 ? kIftEther : kIftOther;
    const Bytes link = LinkAddress(neighbour.interfaceIndex, type, {}, neighbour.linkAddress);
    rt_msghdr header{};
    header.rtm_msglen = static_cast<std::uint16_t>(sizeof header + address.size() + link.size());
    header.rtm_version = kRtmVersion;
    header.rtm_type = kRtmGet;
    header.rtm_index = static_cast<std::uint16_t>(neighbour.interfaceIndex);
    header.rtm_flags = NeighbourFlags(neighbour);
    header.rtm_addrs = kRtaDst | kRtaGateway;
    Append(out, header);
    out.insert(out.end(), address.begin(), address.end());
    out.insert(out.end(), link.begin(), link.end());
  }
  return out;
}

Bytes EncodeInterface(const Rtnetlink::Link& link) {
  const std::uint8_t type = InterfaceType(link.hardwareType);
  const auto* name = reinterpret_cast<const std::uint8_t*>(link.name.data());
  const Bytes address = LinkAddress(link.index, type, {name, link.name.size()}, link.address);
  if_msghdr header{};
  header.ifm_msglen = static_cast<std::uint16_t>(sizeof header + address.size());
  header.ifm_version = kRtmVersion;
  header.ifm_type = kRtmIfInfo;
  header.ifm_addrs = kRtaIfp;
  header.ifm_flags = InterfaceFlags(link.flags);
  header.ifm_index = static_cast<std::uint16_t>(link.index);
  if_data& data = header.ifm_data;
  data.ifi_type = type;
  data.ifi_addrlen = static_cast<std::uint8_t>(std::min<std::size_t>(link.address.size(), 255));
  data.ifi_hdrlen = type == kIftEther ? 14 : 0;
  data.ifi_mtu = link.mtu;
  const Rtnetlink::LinkCounters& c = link.counters;
  data.ifi_ipackets = Low32(c.rxPackets);
  data.ifi_ierrors = Low32(c.rxErrors);
  data.ifi_opackets = Low32(c.txPackets);
  data.ifi_oerrors = Low32(c.txErrors);
  data.ifi_collisions = Low32(c.collisions);
  data.ifi_ibytes = Low32(c.rxBytes);
  data.ifi_obytes = Low32(c.txBytes);
  data.ifi_imcasts = Low32(c.multicast);
  data.ifi_omcasts = 0;  // Linux counts no transmitted multicast packets
  data.ifi_iqdrops = Low32(c.rxDropped);
  data.ifi_noproto = Low32(c.rxNoHandler);
  Bytes out;
  Append(out, header);
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

bool Serves(std::span<const int> mib) {
  if (mib.size() != 6 || mib[0] != kCtlNet || mib[1] != kPfRoute || mib[2] != 0) return false;
  if (mib[4] == kNetRtFlags) return (mib[3] == kAfInet || mib[3] == kAfInet6) && mib[5] == kRtfLlInfo;
  return mib[4] == kNetRtIfList && mib[3] == 0 && mib[5] >= 0;
}

std::expected<Bytes, int> Value(std::span<const int> mib) {
  if (!Serves(mib)) return std::unexpected(ENOENT);
  if (mib[4] == kNetRtFlags) {
    const bool v4 = mib[3] == kAfInet;
    auto neighbours = Rtnetlink::DumpNeighbours(v4 ? AF_INET : AF_INET6);
    if (!neighbours) return std::unexpected(neighbours.error());
    return EncodeNeighbours(*neighbours, v4 ? kAfInet : kAfInet6);
  }
  const auto index = static_cast<std::uint32_t>(mib[5]);
  if (index == 0) {
    auto links = Rtnetlink::DumpLinks();
    if (!links) return std::unexpected(links.error());
    Bytes out;
    for (const Rtnetlink::Link& link : *links) {
      const Bytes message = EncodeInterface(link);
      out.insert(out.end(), message.begin(), message.end());
    }
    return out;
  }
  auto link = Rtnetlink::GetLink(index);
  if (!link) return std::unexpected(link.error());
  return *link ? EncodeInterface(**link) : Bytes{};
}

}  // namespace Platform::Sysctl::Route

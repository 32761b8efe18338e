#pragma once
// Routing messages built by hand in the records' layouts, for the parsers' fixtures.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Sysctl/RouteRecords.h"

namespace RouteFixtures {

namespace Route = Platform::Sysctl::Route;
using Bytes = std::vector<std::uint8_t>;

template <class T>
void Append(Bytes& out, const T& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// A link-layer socket address of `name` and `address`; `declaredLength` overrides sdl_len (0: 8 + name
// + address, at least 20). Padded to a multiple of 4.
inline Bytes Link(std::uint16_t index, const std::string& name, const Bytes& address, std::uint8_t declaredLength = 0,
                  std::uint8_t alen = 0xFF) {
  Bytes out(8, 0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), address.begin(), address.end());
  const std::size_t natural = out.size();
  if (out.size() < 20) out.resize(20, 0);
  while (out.size() % 4 != 0) out.push_back(0);
  out[0] = declaredLength != 0 ? declaredLength : static_cast<std::uint8_t>(std::max<std::size_t>(natural, 20));
  out[1] = Route::kAfLink;
  std::memcpy(&out[2], &index, 2);
  out[4] = Route::kIftEther;
  out[5] = static_cast<std::uint8_t>(name.size());
  out[6] = alen != 0xFF ? alen : static_cast<std::uint8_t>(address.size());
  return out;
}

// One neighbour message: header, destination (4 bytes IPv4 or 16 IPv6), link address.
inline Bytes Neighbour(std::uint16_t index, const Bytes& ip, const Bytes& linkAddress,
                       std::int32_t flags = Route::kRtfUp | Route::kRtfHost | Route::kRtfLlInfo, Bytes link = {}) {
  Bytes address;
  if (ip.size() == 4) {
    Route::sockaddr_in_record in{};
    in.sin_len = 16;
    in.sin_family = Route::kAfInet;
    std::memcpy(in.sin_addr, ip.data(), 4);
    Append(address, in);
  } else {
    Route::sockaddr_in6_record in6{};
    in6.sin6_len = 28;
    in6.sin6_family = Route::kAfInet6;
    std::memcpy(in6.sin6_addr, ip.data(), 16);
    Append(address, in6);
  }
  if (link.empty()) link = Link(index, "", linkAddress);
  Route::rt_msghdr header{};
  header.rtm_msglen = static_cast<std::uint16_t>(sizeof header + address.size() + link.size());
  header.rtm_version = Route::kRtmVersion;
  header.rtm_type = Route::kRtmGet;
  header.rtm_index = index;
  header.rtm_flags = flags;
  Bytes out;
  Append(out, header);
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), link.begin(), link.end());
  return out;
}

struct Counters {
  std::uint32_t ipackets = 0, opackets = 0, imcasts = 0, omcasts = 0, ibytes = 0, obytes = 0;
  std::uint32_t ierrors = 0, oerrors = 0, iqdrops = 0, collisions = 0, noproto = 0, mtu = 1500;
  std::uint8_t type = Route::kIftEther;
};

// One interface record.
inline Bytes Interface(std::uint16_t index, const std::string& name, const Bytes& address, const Counters& c,
                       Bytes link = {}) {
  if (link.empty()) link = Link(index, name, address);
  Route::if_msghdr header{};
  header.ifm_msglen = static_cast<std::uint16_t>(sizeof header + link.size());
  header.ifm_version = Route::kRtmVersion;
  header.ifm_type = Route::kRtmIfInfo;
  header.ifm_index = index;
  header.ifm_data.ifi_type = c.type;
  header.ifm_data.ifi_mtu = c.mtu;
  header.ifm_data.ifi_ipackets = c.ipackets;
  header.ifm_data.ifi_opackets = c.opackets;
  header.ifm_data.ifi_imcasts = c.imcasts;
  header.ifm_data.ifi_omcasts = c.omcasts;
  header.ifm_data.ifi_ibytes = c.ibytes;
  header.ifm_data.ifi_obytes = c.obytes;
  header.ifm_data.ifi_ierrors = c.ierrors;
  header.ifm_data.ifi_oerrors = c.oerrors;
  header.ifm_data.ifi_iqdrops = c.iqdrops;
  header.ifm_data.ifi_collisions = c.collisions;
  header.ifm_data.ifi_noproto = c.noproto;
  Bytes out;
  Append(out, header);
  out.insert(out.end(), link.begin(), link.end());
  return out;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline const Bytes kMac{0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22};

}  // namespace RouteFixtures

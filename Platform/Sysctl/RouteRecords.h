#pragma once
// The routing-socket records that the routing sysctls answer with (NET_RT_FLAGS neighbour dumps and
// NET_RT_IFLIST interface records): the platform's layouts, host byte order, each message padded to a
// multiple of 4 bytes. README.md has the offsets. The address-family numbers in them are the platform's
// (IPv6 30, link 18), not Linux's.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Platform::Sysctl::Route {

// MIB parts.
inline constexpr int kCtlNet = 4;
inline constexpr int kPfRoute = 17;
inline constexpr int kNetRtFlags = 2;
inline constexpr int kNetRtIfList = 3;

// Address families as the records carry them.
inline constexpr std::uint8_t kAfInet = 2;
inline constexpr std::uint8_t kAfInet6 = 30;
inline constexpr std::uint8_t kAfLink = 18;

inline constexpr std::uint8_t kRtmVersion = 5;
inline constexpr std::uint8_t kRtmGet = 4;
inline constexpr std::uint8_t kRtmIfInfo = 14;

// rtm_flags.
inline constexpr std::int32_t kRtfUp = 0x1;
inline constexpr std::int32_t kRtfGateway = 0x2;
inline constexpr std::int32_t kRtfHost = 0x4;
inline constexpr std::int32_t kRtfLlInfo = 0x400;
inline constexpr std::int32_t kRtfStatic = 0x800;
inline constexpr std::int32_t kRtfLocal = 0x200000;
inline constexpr std::int32_t kRtfBroadcast = 0x400000;
inline constexpr std::int32_t kRtfMulticast = 0x800000;
inline constexpr std::int32_t kRtfRouter = 0x10000000;

// rtm_addrs / ifm_addrs: which socket addresses follow the header.
inline constexpr std::int32_t kRtaDst = 0x1;
inline constexpr std::int32_t kRtaGateway = 0x2;
inline constexpr std::int32_t kRtaIfp = 0x10;

// Interface types (sdl_type, ifi_type).
inline constexpr std::uint8_t kIftOther = 0x1;
inline constexpr std::uint8_t kIftEther = 0x6;
inline constexpr std::uint8_t kIftLoop = 0x18;

// Interface flags (ifm_flags).
inline constexpr std::int32_t kIffUp = 0x1;
inline constexpr std::int32_t kIffBroadcast = 0x2;
inline constexpr std::int32_t kIffLoopback = 0x8;
inline constexpr std::int32_t kIffPointToPoint = 0x10;
inline constexpr std::int32_t kIffRunning = 0x40;
inline constexpr std::int32_t kIffNoArp = 0x80;
inline constexpr std::int32_t kIffPromisc = 0x100;
inline constexpr std::int32_t kIffMulticast = 0x8000;

struct rt_metrics {
  std::uint32_t rmx_locks;
  std::uint32_t rmx_mtu;
  std::uint32_t rmx_hopcount;
  std::int32_t rmx_expire;
  std::uint32_t rmx_recvpipe;
  std::uint32_t rmx_sendpipe;
  std::uint32_t rmx_ssthresh;
  std::uint32_t rmx_rtt;
  std::uint32_t rmx_rttvar;
  std::uint32_t rmx_pksent;
  std::uint32_t rmx_state;
  std::uint32_t rmx_filler[3];
};

struct rt_msghdr {
  static constexpr std::string_view kRecordTypeName = "rt_msghdr";
  std::uint16_t rtm_msglen;
  std::uint8_t rtm_version;
  std::uint8_t rtm_type;
  std::uint16_t rtm_index;
  std::int32_t rtm_flags;
  std::int32_t rtm_addrs;
  std::int32_t rtm_pid;
  std::int32_t rtm_seq;
  std::int32_t rtm_errno;
  std::int32_t rtm_use;
  std::uint32_t rtm_inits;
  rt_metrics rtm_rmx;
};

struct sockaddr_in_record {
  std::uint8_t sin_len;
  std::uint8_t sin_family;
  std::uint16_t sin_port;
  std::uint8_t sin_addr[4];  // network byte order
  std::uint8_t sin_zero[8];
};

struct sockaddr_in6_record {
  std::uint8_t sin6_len;
  std::uint8_t sin6_family;
  std::uint16_t sin6_port;
  std::uint32_t sin6_flowinfo;
  std::uint8_t sin6_addr[16];
  std::uint32_t sin6_scope_id;
};

// The record as declared: 12 bytes of data, the name first, then the link-layer address. A real message
// may carry a longer one (sdl_len says how long); what lies past these 20 bytes is in the message.
struct sockaddr_dl {
  static constexpr std::string_view kRecordTypeName = "sockaddr_dl";
  std::uint8_t sdl_len;
  std::uint8_t sdl_family;
  std::uint16_t sdl_index;
  std::uint8_t sdl_type;
  std::uint8_t sdl_nlen;
  std::uint8_t sdl_alen;
  std::uint8_t sdl_slen;
  std::uint8_t sdl_data[12];
};

struct route_msg_common {
  static constexpr std::string_view kRecordTypeName = "route_msg_common";
  rt_msghdr header;
  std::uint8_t address[16];  // the start of the destination socket address; family at byte 1
};

struct route_msg_ipv4 {
  static constexpr std::string_view kRecordTypeName = "route_msg_ipv4";
  rt_msghdr header;
  sockaddr_in_record address;
  sockaddr_dl link;
};

struct route_msg_ipv6 {
  static constexpr std::string_view kRecordTypeName = "route_msg_ipv6";
  rt_msghdr header;
  sockaddr_in6_record address;
  sockaddr_dl link;
};

// Counters are 32 bits wide and wrap.
struct if_data {
  std::uint8_t ifi_type;
  std::uint8_t ifi_typelen;
  std::uint8_t ifi_physical;
  std::uint8_t ifi_addrlen;
  std::uint8_t ifi_hdrlen;
  std::uint8_t ifi_recvquota;
  std::uint8_t ifi_xmitquota;
  std::uint8_t ifi_unused1;
  std::uint32_t ifi_mtu;
  std::uint32_t ifi_metric;
  std::uint32_t ifi_baudrate;
  std::uint32_t ifi_ipackets;
  std::uint32_t ifi_ierrors;
  std::uint32_t ifi_opackets;
  std::uint32_t ifi_oerrors;
  std::uint32_t ifi_collisions;
  std::uint32_t ifi_ibytes;
  std::uint32_t ifi_obytes;
  std::uint32_t ifi_imcasts;
  std::uint32_t ifi_omcasts;
  std::uint32_t ifi_iqdrops;
  std::uint32_t ifi_noproto;
  std::uint32_t ifi_recvtiming;
  std::uint32_t ifi_xmittiming;
  std::uint32_t ifi_lastchange[2];  // seconds, microseconds
  std::uint32_t ifi_unused2;
  std::uint32_t ifi_hwassist;
  std::uint32_t ifi_reserved1;
  std::uint32_t ifi_reserved2;
};

struct if_msghdr {
  std::uint16_t ifm_msglen;
  std::uint8_t ifm_version;
  std::uint8_t ifm_type;
  std::int32_t ifm_addrs;
  std::int32_t ifm_flags;
  std::uint16_t ifm_index;
  if_data ifm_data;
};

struct network_statistics_msg {
  static constexpr std::string_view kRecordTypeName = "network_statistics_msg";
  if_msghdr header;
  sockaddr_dl link;
};

static_assert(sizeof(rt_msghdr) == 92 && offsetof(rt_msghdr, rtm_flags) == 8 && offsetof(rt_msghdr, rtm_rmx) == 36);
static_assert(sizeof(sockaddr_in_record) == 16 && sizeof(sockaddr_in6_record) == 28 && sizeof(sockaddr_dl) == 20);
static_assert(sizeof(route_msg_common) == 108 && offsetof(route_msg_common, address) + 1 == 93);
static_assert(sizeof(route_msg_ipv4) == 128 && offsetof(route_msg_ipv4, link) == 108);
static_assert(sizeof(route_msg_ipv6) == 140 && offsetof(route_msg_ipv6, link) == 120);
static_assert(sizeof(if_data) == 96 && sizeof(if_msghdr) == 112 && offsetof(if_msghdr, ifm_data) == 16);
static_assert(sizeof(network_statistics_msg) == 132);

}  // namespace Platform::Sysctl::Route

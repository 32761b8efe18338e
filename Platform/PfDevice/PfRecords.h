#pragma once
// The packet filter's device records as the daemons and the kernel simulator exchange them through
// `/dev/pf` (see README.md for the offsets). Every record has a fixed size and layout; the simulator
// checks each request's size before it reads one.

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace Platform::PfDevice {

inline constexpr std::size_t kAnchorPathSize = 1024;  // MAXPATHLEN: anchor paths and anchor calls
inline constexpr std::size_t kInterfaceNameSize = 16;  // IFNAMSIZ

// Address families and actions as the filter stores them (the source platform's numbers).
inline constexpr std::uint8_t kAfInet = 2;
inline constexpr std::uint8_t kAfInet6 = 30;
inline constexpr std::uint8_t kActionPass = 0;
inline constexpr std::uint8_t kActionDrop = 1;
inline constexpr std::uint8_t kActionScrub = 2;
inline constexpr std::uint8_t kDirectionInOut = 0;
inline constexpr std::uint8_t kDirectionIn = 1;
inline constexpr std::uint8_t kDirectionOut = 2;
inline constexpr std::uint8_t kPortOpNone = 0;
inline constexpr std::uint8_t kPortOpInclusiveRange = 9;  // port[0] <= port <= port[1]
inline constexpr std::int32_t kRulesetFilter = 1;

// One side of a rule: address, mask and port match. Ports are in network byte order.
struct pf_rule_addr {
  std::uint8_t addr[16];
  std::uint8_t mask[16];
  std::uint8_t reserved[16];
  std::uint16_t port[2];
  std::uint8_t port_op;
  std::uint8_t neg;  // 1: the address match is negated
  std::uint8_t reserved2[10];
};
static_assert(sizeof(pf_rule_addr) == 64);

struct pf_rule {
  pf_rule_addr src;                      // 0
  pf_rule_addr dst;                      // 64
  char ifname[kInterfaceNameSize];       // 128, not necessarily terminated
  std::uint8_t reserved[1004 - 144];     // 144
  std::uint8_t action;                   // 1004
  std::uint8_t direction;                // 1005
  std::uint8_t reserved2[6];             // 1006
  std::uint8_t keep_state;               // 1012
  std::uint8_t af;                       // 1013
  std::uint8_t proto;                    // 1014
  std::uint8_t type;                     // 1015: ICMP type, as is
  std::uint8_t code;                     // 1016: ICMP code, as is
  std::uint8_t ifnot;                    // 1017: 1 when the interface match is negated
  std::uint8_t reserved3[10];            // 1018
  std::uint8_t extfilter;                // 1028
  std::uint8_t reserved4[11];            // 1029
};
static_assert(sizeof(pf_rule) == 1040);
static_assert(offsetof(pf_rule, dst) == 64 && offsetof(pf_rule, ifname) == 128);
static_assert(offsetof(pf_rule_addr, port) == 48 && offsetof(pf_rule_addr, port_op) == 52);
static_assert(offsetof(pf_rule, action) == 1004 && offsetof(pf_rule, direction) == 1005);
static_assert(offsetof(pf_rule, keep_state) == 1012 && offsetof(pf_rule, af) == 1013 && offsetof(pf_rule, proto) == 1014);
static_assert(offsetof(pf_rule, type) == 1015 && offsetof(pf_rule, code) == 1016 && offsetof(pf_rule, ifnot) == 1017);
static_assert(offsetof(pf_rule, extfilter) == 1028);

struct pfioc_rule {
  std::uint32_t action;
  std::uint32_t ticket;
  std::uint32_t pool_ticket;
  std::uint32_t nr;
  char anchor[kAnchorPathSize];       // the anchor path the request is about ("" = root)
  char anchor_call[kAnchorPathSize];  // for a rule that calls an anchor: the name it calls
  pf_rule rule;
};
static_assert(sizeof(pfioc_rule) == 3104 && offsetof(pfioc_rule, rule) == 2064);

struct pfioc_pooladdr {
  std::uint32_t action;
  std::uint32_t ticket;
  std::uint32_t nr;
  std::uint32_t r_num;
  char anchor[kAnchorPathSize];
};
static_assert(sizeof(pfioc_pooladdr) == 1040);

struct pfioc_trans_e {
  std::int32_t rs_num;
  char anchor[kAnchorPathSize];
  std::uint32_t ticket;
};
static_assert(sizeof(pfioc_trans_e) == 1032);

// A transaction over `size` elements of `esize` bytes each. The array is the caller's memory: Ioctl
// carries the elements to the device and their tickets back.
struct pfioc_trans {
  std::int32_t size;
  std::int32_t esize;
  pfioc_trans_e* array;
};
inline constexpr std::int32_t kMaxTransactionElements = 64;

struct pf_status {
  std::uint32_t running;
  std::uint32_t states;
  std::uint64_t since;     // seconds since 1970 of the last start
  std::uint64_t stateid;
  std::uint32_t debug;
  std::uint32_t hostid;
};
static_assert(sizeof(pf_status) == 32);

// Selects states to clear; all zero clears every state.
struct pfioc_state_kill {
  std::uint32_t psk_af;
  std::uint32_t psk_proto;
  std::uint8_t psk_src[16];
  std::uint8_t psk_dst[16];
  char psk_ifname[kInterfaceNameSize];
  std::uint32_t psk_killed;  // out: how many states went
  std::uint32_t reserved;
};
static_assert(sizeof(pfioc_state_kill) == 64);

struct pfioc_remove_token {
  std::uint64_t token;
  std::uint64_t refcount;  // out: start references still held after this one
};
static_assert(sizeof(pfioc_remove_token) == 16);

// The requests. Each number carries its record's size (the transaction requests: the fixed part, the
// elements follow it on the wire).
inline constexpr unsigned long DIOCGETSTATUS = _IOWR('D', 21, pf_status);
inline constexpr unsigned long DIOCCLRSTATES = _IOWR('D', 18, pfioc_state_kill);
inline constexpr unsigned long DIOCADDRULE = _IOWR('D', 4, pfioc_rule);
inline constexpr unsigned long DIOCGETRULES = _IOWR('D', 6, pfioc_rule);
inline constexpr unsigned long DIOCGETRULE = _IOWR('D', 7, pfioc_rule);
inline constexpr unsigned long DIOCBEGINADDRS = _IOWR('D', 51, pfioc_pooladdr);
inline constexpr unsigned long DIOCXBEGIN = _IOWR('D', 81, pfioc_trans);
inline constexpr unsigned long DIOCXCOMMIT = _IOWR('D', 82, pfioc_trans);
inline constexpr unsigned long DIOCXROLLBACK = _IOWR('D', 83, pfioc_trans);
inline constexpr unsigned long DIOCSTARTREF = _IOWR('D', 91, std::uint64_t);
inline constexpr unsigned long DIOCSTOPREF = _IOWR('D', 92, pfioc_remove_token);

// The service the kernel simulator publishes for the device.
inline constexpr const char* kServiceName = "pf";

}  // namespace Platform::PfDevice

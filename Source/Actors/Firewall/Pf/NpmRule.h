#pragma once
// _NPM_RULE, the product's network containment rule (104 bytes, little-endian, packed), exchanged with
// the kernel extension, and the rule helpers of NetworkPolicy.

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"

#pragma pack(push, 1)
// One endpoint, in the shape of a BSD socket address: family at 1, port range start at 2 (network byte
// order, 0 = any port), IPv4 address at 4, IPv6 address at 8.
struct _NPM_ENDPOINT {
  std::uint8_t reserved;
  std::uint8_t family;  // 0 none, 2 IPv4, 30 IPv6
  std::uint16_t port;
  std::uint8_t ipv4[4];
  std::uint8_t ipv6[16];
  std::uint8_t reserved2[4];
};

struct _NPM_RULE {
  _NPM_ENDPOINT local;
  _NPM_ENDPOINT remote;
  std::uint16_t localPortEnd;  // as the filter stores ports
  std::uint16_t remotePortEnd;
  std::uint8_t localPrefix;  // bits of the address mask
  std::uint8_t remotePrefix;
  std::uint16_t reserved62;  // initialised to 0xFFFF
  std::uint8_t reserved64[24];
  std::uint32_t size;       // record size in bytes, at least 104
  std::uint8_t protocol;    // IP protocol; 255 = any
  std::uint8_t direction;   // 1 in, 2 out, 3 both
  std::uint8_t action;      // 1 allow, 2 block
  std::uint8_t flags;       // non-zero; rules read from the filter carry 32
  std::uint8_t reserved96[8];
};
#pragma pack(pop)
static_assert(sizeof(_NPM_ENDPOINT) == 28);
static_assert(sizeof(_NPM_RULE) == 104);
static_assert(offsetof(_NPM_RULE, localPortEnd) == 56 && offsetof(_NPM_RULE, localPrefix) == 60);
static_assert(offsetof(_NPM_RULE, size) == 88 && offsetof(_NPM_RULE, protocol) == 92 && offsetof(_NPM_RULE, flags) == 95);

inline constexpr std::uint8_t kNpmFamilyIPv4 = 2;
inline constexpr std::uint8_t kNpmFamilyIPv6 = 30;
inline constexpr std::uint8_t kNpmProtocolAny = 255;
inline constexpr std::uint8_t kNpmActionAllow = 1;
inline constexpr std::uint8_t kNpmActionBlock = 2;
inline constexpr std::uint8_t kNpmDirectionIn = 1;
inline constexpr std::uint8_t kNpmDirectionOut = 2;
inline constexpr std::uint8_t kNpmDirectionBoth = 3;
inline constexpr std::uint8_t kNpmFlagsFromFilter = 32;
inline constexpr std::uint8_t kNpmInvalid = 255;

namespace NetworkPolicy {

// Zeroes `size` bytes (at most 104 are the record's), then stores the size, 0xFFFF at 62 and protocol 255.
void InitializeRule(_NPM_RULE* rule, std::uint32_t size);
// Size at least 104; equal families where both are set; each endpoint's port range start and end both
// zero or both non-zero; action, direction and flags non-zero.
bool ValidateRule(const _NPM_RULE* rule);
// Equal sizes and equal record bytes. Only the record's 104 bytes are compared: a larger size names
// bytes the record does not have.
bool IsRuleEqual(const _NPM_RULE* a, const _NPM_RULE* b);
// The same with b's direction taken for a's.
bool IsRuleEqualDirectionIgnored(const _NPM_RULE* a, const _NPM_RULE* b);

}  // namespace NetworkPolicy

#include "Source/Actors/Firewall/Pf/PfConvert.h"

#include <algorithm>
#include <cstring>

#include "CoreUtils/QVMLogging.h"

namespace Pf {

namespace PfRecords = Platform::PfDevice;

std::uint8_t NpmToPfAction(std::uint8_t action) {
  switch (action) {
    case kNpmActionAllow:
      return PfRecords::kActionPass;
    case kNpmActionBlock:
      return PfRecords::kActionDrop;
    default:
      QVM_LOG_ERROR("Invalid NpmAction: %u", action);
      return kNpmInvalid;
  }
}

std::uint8_t PfToNpmAction(std::uint8_t action) {
  switch (action) {
    case PfRecords::kActionPass:
      return kNpmActionAllow;
    case PfRecords::kActionDrop:
      return kNpmActionBlock;
    default:
      QVM_LOG_ERROR("Invalid pf action: %u", action);
      return kNpmInvalid;
  }
}

std::uint8_t NpmToPfDirection(std::uint8_t direction) {
  switch (direction) {
    case kNpmDirectionIn:
      return PfRecords::kDirectionIn;
    case kNpmDirectionOut:
      return PfRecords::kDirectionOut;
    case kNpmDirectionBoth:
      return PfRecords::kDirectionInOut;
    default:
      QVM_LOG_ERROR("Invalid NpmDirection: %u", direction);
      return kNpmInvalid;
  }
}

std::uint8_t PfToNpmDirection(std::uint8_t direction) {
  switch (direction) {
    case PfRecords::kDirectionIn:
      return kNpmDirectionIn;
    case PfRecords::kDirectionOut:
      return kNpmDirectionOut;
    case PfRecords::kDirectionInOut:
      return kNpmDirectionBoth;
    default:
      QVM_LOG_ERROR("Invalid pf direction: %u", direction);
      return kNpmInvalid;
  }
}

void CidrToMaskV4(std::uint8_t prefix, std::uint8_t mask[16]) {
  std::memset(mask, 0, 16);
  // 0xFFFFFFFF00000000 shifted right by the prefix leaves its low 32 bits as the mask; a shift past 32
  // would be a prefix the address does not have.
  const unsigned bits = std::min<unsigned>(prefix, 32);
  const auto value = static_cast<std::uint32_t>(0xFFFFFFFF00000000ull >> bits);
  mask[0] = static_cast<std::uint8_t>(value >> 24);
  mask[1] = static_cast<std::uint8_t>(value >> 16);
  mask[2] = static_cast<std::uint8_t>(value >> 8);
  mask[3] = static_cast<std::uint8_t>(value);
}

void CidrToMaskV6(std::uint8_t prefix, std::uint8_t mask[16]) {
  std::memset(mask, 0, 16);
  const unsigned bits = std::min<unsigned>(prefix, 128);
  for (unsigned i = 0; i < bits; ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
}

std::uint8_t MaskToCidr(const std::uint8_t mask[16]) {
  std::uint8_t count = 0;
  for (unsigned i = 0; i < 128; ++i) {
    if ((mask[i / 8] & (0x80u >> (i % 8))) == 0) break;
    ++count;
  }
  return count;
}

namespace {

void FillSide(const _NPM_ENDPOINT& endpoint, std::uint16_t portEnd, std::uint8_t prefix, std::uint8_t af,
              PfRecords::pf_rule_addr* side) {
  if (af == kNpmFamilyIPv6) {
    std::memcpy(side->addr, endpoint.ipv6, 16);
    CidrToMaskV6(prefix, side->mask);
  } else if (af == kNpmFamilyIPv4) {
    std::memcpy(side->addr, endpoint.ipv4, 4);
    CidrToMaskV4(prefix, side->mask);
  }
  side->port[0] = endpoint.port;
  if (endpoint.port != 0) {
    side->port[1] = portEnd;
    side->port_op = PfRecords::kPortOpInclusiveRange;
  }
}

void ReadSide(const PfRecords::pf_rule_addr& side, std::uint8_t af, _NPM_ENDPOINT* endpoint, std::uint16_t* portEnd,
              std::uint8_t* prefix) {
  *prefix = MaskToCidr(side.mask);
  endpoint->port = side.port[0];
  *portEnd = side.port_op == PfRecords::kPortOpInclusiveRange ? side.port[1] : side.port[0];
  if (af == kNpmFamilyIPv6) {
    std::memcpy(endpoint->ipv6, side.addr, 16);
  } else if (af == kNpmFamilyIPv4) {
    std::memcpy(endpoint->ipv4, side.addr, 4);
  }
  static constexpr std::uint8_t kZero[sizeof(_NPM_ENDPOINT)] = {};
  if (*prefix != 0 || std::memcmp(endpoint, kZero, sizeof kZero) != 0) endpoint->family = af;
}

}  // namespace

void NpmToPfRule(const _NPM_RULE* npm, PfRecords::pfioc_rule* request) {
  PfRecords::pf_rule& rule = request->rule;
  const std::uint8_t af = npm->local.family != 0 ? npm->local.family : npm->remote.family;
  rule.af = af;
  const bool inbound = npm->direction == kNpmDirectionIn;
  PfRecords::pf_rule_addr* localSide = inbound ? &rule.dst : &rule.src;
  PfRecords::pf_rule_addr* remoteSide = inbound ? &rule.src : &rule.dst;
  FillSide(npm->local, npm->localPortEnd, npm->localPrefix, af, localSide);
  FillSide(npm->remote, npm->remotePortEnd, npm->remotePrefix, af, remoteSide);
  rule.action = NpmToPfAction(npm->action);
  rule.direction = NpmToPfDirection(npm->direction);
  if (npm->protocol != kNpmProtocolAny) rule.proto = npm->protocol;
  rule.keep_state = rule.action == PfRecords::kActionPass ? 1 : 0;
  rule.extfilter = 1;
}

void PfToNpmRule(const PfRecords::pf_rule* rule, _NPM_RULE* npm) {
  NetworkPolicy::InitializeRule(npm, sizeof(_NPM_RULE));
  npm->flags = kNpmFlagsFromFilter;
  npm->action = PfToNpmAction(rule->action);
  npm->direction = PfToNpmDirection(rule->direction);
  if (rule->proto != 0) npm->protocol = rule->proto;
  const bool inbound = npm->direction == kNpmDirectionIn;
  const PfRecords::pf_rule_addr& localSide = inbound ? rule->dst : rule->src;
  const PfRecords::pf_rule_addr& remoteSide = inbound ? rule->src : rule->dst;
  ReadSide(localSide, rule->af, &npm->local, &npm->localPortEnd, &npm->localPrefix);
  ReadSide(remoteSide, rule->af, &npm->remote, &npm->remotePortEnd, &npm->remotePrefix);
}

void DebugPrintRule(const _NPM_RULE* rule) {
  QVM_LOG_DEBUG("Protocol=%d Direction=%d Action=%d, Local=%n/%d, Remote=%n/%d", rule->protocol, rule->direction,
                rule->action, reinterpret_cast<const void*>(&rule->local), rule->localPrefix,
                reinterpret_cast<const void*>(&rule->remote), rule->remotePrefix);
}

}  // namespace Pf

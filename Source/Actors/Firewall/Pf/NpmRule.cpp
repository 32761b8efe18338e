#include "Source/Actors/Firewall/Pf/NpmRule.h"

#include <algorithm>
#include <cstring>

namespace NetworkPolicy {

void InitializeRule(_NPM_RULE* rule, std::uint32_t size) {
  std::memset(rule, 0, std::min<std::size_t>(size, sizeof(_NPM_RULE)));
  rule->size = size;
  rule->reserved62 = 0xFFFF;
  rule->protocol = kNpmProtocolAny;
}

bool ValidateRule(const _NPM_RULE* rule) {
  if (rule->size < sizeof(_NPM_RULE)) return false;
  if (rule->local.family != 0 && rule->remote.family != 0 && rule->local.family != rule->remote.family) return false;
  if ((rule->local.port == 0) != (rule->localPortEnd == 0)) return false;
  if ((rule->remote.port == 0) != (rule->remotePortEnd == 0)) return false;
  return rule->action != 0 && rule->direction != 0 && rule->flags != 0;
}

bool IsRuleEqual(const _NPM_RULE* a, const _NPM_RULE* b) {
  if (a->size != b->size) return false;
  return std::memcmp(a, b, std::min<std::size_t>(a->size, sizeof(_NPM_RULE))) == 0;
}

bool IsRuleEqualDirectionIgnored(const _NPM_RULE* a, const _NPM_RULE* b) {
  _NPM_RULE copy;
  std::memcpy(&copy, a, sizeof copy);
  copy.direction = b->direction;
  return IsRuleEqual(&copy, b);
}

}  // namespace NetworkPolicy

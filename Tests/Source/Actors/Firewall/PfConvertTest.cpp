// Conversions between the product's rule record and the filter's, and the rule helpers.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "Source/Actors/Firewall/Pf/PfConvert.h"
#include "Tests/Source/Actors/Firewall/PfFixture.h"

namespace FirewallTest {
namespace {

using Mask = std::array<std::uint8_t, 16>;

Mask MaskOf(const std::uint8_t (&bytes)[16]) {
  Mask mask;
  std::memcpy(mask.data(), bytes, 16);
  return mask;
}

Pf::pfioc_rule Convert(const _NPM_RULE& npm) {
  Pf::pfioc_rule request{};
  ::Pf::NpmToPfRule(&npm, &request);
  return request;
}

struct ConversionCase {
  const char* name;
  std::uint8_t family;
  std::uint8_t direction;
  std::uint8_t action;
  std::uint8_t localPrefix;
  Mask localMask;           // the mask on the local side of the filter rule
  bool localIsDestination;  // direction 1 puts the local endpoint on the destination side
  std::uint8_t pfAction;
  std::uint8_t pfDirection;
  std::uint8_t keepState;
};

TEST(PfConvert, ProductRulesBecomeFilterRules) {
  const Mask v4_24{0xFF, 0xFF, 0xFF, 0x00};
  const Mask allV4{0xFF, 0xFF, 0xFF, 0xFF};
  Mask v6_68{};
  std::fill(v6_68.begin(), v6_68.begin() + 8, 0xFF);
  v6_68[8] = 0xF0;
  Mask allV6;
  allV6.fill(0xFF);
  const ConversionCase cases[] = {
      {"in, allow, /24", kNpmFamilyIPv4, kNpmDirectionIn, kNpmActionAllow, 24, v4_24, true, 0, 1, 1},
      {"out, block, /24", kNpmFamilyIPv4, kNpmDirectionOut, kNpmActionBlock, 24, v4_24, false, 1, 2, 0},
      {"both, block, /0", kNpmFamilyIPv4, kNpmDirectionBoth, kNpmActionBlock, 0, Mask{}, false, 1, 0, 0},
      {"IPv4 prefix past 32 is 32", kNpmFamilyIPv4, kNpmDirectionOut, kNpmActionAllow, 200, allV4, false, 0, 2, 1},
      {"IPv6 /68", kNpmFamilyIPv6, kNpmDirectionIn, kNpmActionAllow, 68, v6_68, true, 0, 1, 1},
      {"IPv6 prefix past 128 is 128", kNpmFamilyIPv6, kNpmDirectionOut, kNpmActionBlock, 255, allV6, false, 1, 2, 0},
      {"action 3", kNpmFamilyIPv4, kNpmDirectionOut, 3, 32, allV4, false, 255, 2, 0},
      {"direction 7", kNpmFamilyIPv4, 7, kNpmActionAllow, 32, allV4, false, 0, 255, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _NPM_RULE npm = MakeNpmRule(c.direction, c.action, c.family);
    npm.localPrefix = c.localPrefix;
    npm.local.port = htons(80);
    npm.localPortEnd = htons(80);
    npm.local.ipv4[0] = 10;
    npm.local.ipv6[0] = 0xFE;
    npm.remote.ipv4[0] = 192;
    npm.protocol = 6;
    const Pf::pf_rule rule = Convert(npm).rule;
    const Pf::pf_rule_addr& local = c.localIsDestination ? rule.dst : rule.src;
    const Pf::pf_rule_addr& remote = c.localIsDestination ? rule.src : rule.dst;
    EXPECT_EQ(MaskOf(local.mask), c.localMask);
    EXPECT_EQ(local.port[0], htons(80));
    EXPECT_EQ(local.port[1], htons(80));
    EXPECT_EQ(local.port_op, Pf::kPortOpInclusiveRange);
    EXPECT_EQ(remote.port_op, Pf::kPortOpNone) << "a side without a port has no port match";
    EXPECT_EQ(MaskOf(remote.mask), Mask{}) << "prefix 0";
    EXPECT_EQ(local.addr[0], c.family == kNpmFamilyIPv6 ? 0xFE : 10);
    EXPECT_EQ(remote.addr[0], c.family == kNpmFamilyIPv6 ? 0 : 192);
    EXPECT_EQ(rule.af, c.family);
    EXPECT_EQ(rule.action, c.pfAction);
    EXPECT_EQ(rule.direction, c.pfDirection);
    EXPECT_EQ(rule.keep_state, c.keepState);
    EXPECT_EQ(rule.proto, 6);
    EXPECT_EQ(rule.extfilter, 1);
  }
}

TEST_F(PfTest, InvalidValuesAreLoggedAndBecome255) {
  EXPECT_EQ(::Pf::NpmToPfAction(3), 255);
  EXPECT_EQ(::Pf::PfToNpmAction(2), 255);
  EXPECT_EQ(::Pf::NpmToPfDirection(0), 255);
  EXPECT_EQ(::Pf::PfToNpmDirection(3), 255);
  EXPECT_TRUE(Logged("Invalid NpmAction: 3"));
  EXPECT_TRUE(Logged("Invalid pf action: 2"));
  EXPECT_TRUE(Logged("Invalid NpmDirection: 0"));
  EXPECT_TRUE(Logged("Invalid pf direction: 3"));
}

TEST(PfConvert, AnyProtocolAndTheFamilyOfTheRemoteSide) {
  _NPM_RULE npm = MakeNpmRule(kNpmDirectionOut, kNpmActionBlock, 0);
  npm.remote.family = kNpmFamilyIPv6;
  npm.remotePrefix = 8;
  const Pf::pf_rule rule = Convert(npm).rule;
  EXPECT_EQ(rule.af, kNpmFamilyIPv6) << "the remote family when the local one is 0";
  EXPECT_EQ(rule.proto, 0) << "protocol 255 sets none";
  EXPECT_EQ(rule.dst.mask[0], 0xFF);
  EXPECT_EQ(rule.dst.mask[1], 0);
}

TEST(PfConvert, FilterRulesComeBackAsTheProductRulesTheyWereMadeFrom) {
  for (const std::uint8_t direction : {kNpmDirectionIn, kNpmDirectionOut, kNpmDirectionBoth}) {
    for (const std::uint8_t family : {kNpmFamilyIPv4, kNpmFamilyIPv6}) {
      SCOPED_TRACE(testing::Message() << "direction " << int(direction) << " family " << int(family));
      _NPM_RULE npm = MakeNpmRule(direction, kNpmActionBlock, family);
      npm.flags = kNpmFlagsFromFilter;
      npm.protocol = 17;
      npm.localPrefix = family == kNpmFamilyIPv4 ? 24 : 64;
      npm.remotePrefix = family == kNpmFamilyIPv4 ? 32 : 128;
      npm.local.port = htons(1000);
      npm.localPortEnd = htons(2000);
      npm.remote.port = htons(53);
      npm.remotePortEnd = htons(53);
      if (family == kNpmFamilyIPv4) {
        const std::uint8_t local[4] = {10, 1, 2, 0}, remote[4] = {8, 8, 8, 8};
        std::memcpy(npm.local.ipv4, local, 4);
        std::memcpy(npm.remote.ipv4, remote, 4);
      } else {
        npm.local.ipv6[0] = 0x20;
        npm.remote.ipv6[15] = 1;
      }
      const Pf::pf_rule rule = Convert(npm).rule;
      _NPM_RULE back;
      ::Pf::PfToNpmRule(&rule, &back);
      EXPECT_TRUE(NetworkPolicy::IsRuleEqual(&back, &npm));
      EXPECT_TRUE(NetworkPolicy::ValidateRule(&back));
    }
  }
}

TEST(PfConvert, FilterRulesWithoutARangeOrAnAddressOnOneSide) {
  Pf::pf_rule rule{};
  rule.af = Pf::kAfInet;
  rule.action = Pf::kActionPass;
  rule.direction = Pf::kDirectionOut;
  rule.src.port[0] = htons(22);
  rule.src.port[1] = htons(99);
  rule.src.port_op = 2;  // equal: the end is the start
  _NPM_RULE npm;
  ::Pf::PfToNpmRule(&rule, &npm);
  EXPECT_EQ(npm.local.port, htons(22));
  EXPECT_EQ(npm.localPortEnd, htons(22));
  EXPECT_EQ(npm.local.family, kNpmFamilyIPv4) << "the side has a port";
  EXPECT_EQ(npm.remote.family, 0) << "an empty side has no family";
  EXPECT_EQ(npm.protocol, kNpmProtocolAny) << "protocol 0 stays any";
  EXPECT_EQ(npm.flags, kNpmFlagsFromFilter);
  EXPECT_EQ(npm.size, sizeof(_NPM_RULE));
  EXPECT_EQ(npm.reserved62, 0xFFFF);
}

TEST(PfConvert, MaskHelpers) {
  std::uint8_t mask[16];
  ::Pf::CidrToMaskV6(13, mask);
  EXPECT_EQ(mask[0], 0xFF);
  EXPECT_EQ(mask[1], 0xF8);
  EXPECT_EQ(::Pf::MaskToCidr(mask), 13);
  mask[5] = 0xFF;  // ones after the first zero bit do not count
  EXPECT_EQ(::Pf::MaskToCidr(mask), 13);
  ::Pf::CidrToMaskV4(0, mask);
  EXPECT_EQ(::Pf::MaskToCidr(mask), 0);
  ::Pf::CidrToMaskV4(33, mask);
  EXPECT_EQ(::Pf::MaskToCidr(mask), 32);
}

TEST(NetworkPolicyRule, Validation) {
  struct Case {
    const char* name;
    void (*edit)(_NPM_RULE&);
    bool valid;
  };
  const Case cases[] = {
      {"plain", [](_NPM_RULE&) {}, true},
      {"size below 104", [](_NPM_RULE& r) { r.size = 103; }, false},
      {"families differ", [](_NPM_RULE& r) { r.remote.family = kNpmFamilyIPv6; }, false},
      {"one family unset", [](_NPM_RULE& r) { r.remote.family = 0; }, true},
      {"port start without end", [](_NPM_RULE& r) { r.local.port = htons(1); }, false},
      {"port end without start", [](_NPM_RULE& r) { r.remotePortEnd = htons(1); }, false},
      {"port range", [](_NPM_RULE& r) { r.local.port = htons(1), r.localPortEnd = htons(9); }, true},
      {"no action", [](_NPM_RULE& r) { r.action = 0; }, false},
      {"no direction", [](_NPM_RULE& r) { r.direction = 0; }, false},
      {"no flags", [](_NPM_RULE& r) { r.flags = 0; }, false},
  };
  for (const auto& c : cases) {
    _NPM_RULE rule = MakeNpmRule(kNpmDirectionIn, kNpmActionAllow);
    c.edit(rule);
    EXPECT_EQ(NetworkPolicy::ValidateRule(&rule), c.valid) << c.name;
  }
}

TEST(NetworkPolicyRule, EqualityReadsNoFurtherThanTheRecord) {
  // Heap records of exactly 104 bytes: a size that names more bytes must not send the comparison past
  // them (AddressSanitizer would stop it).
  auto a = std::make_unique<_NPM_RULE>(MakeNpmRule(kNpmDirectionIn, kNpmActionAllow));
  auto b = std::make_unique<_NPM_RULE>(*a);
  a->size = b->size = 4096;
  EXPECT_TRUE(NetworkPolicy::IsRuleEqual(a.get(), b.get()));
  b->direction = kNpmDirectionOut;
  EXPECT_FALSE(NetworkPolicy::IsRuleEqual(a.get(), b.get()));
  EXPECT_TRUE(NetworkPolicy::IsRuleEqualDirectionIgnored(a.get(), b.get()));
  b->size = 104;
  EXPECT_FALSE(NetworkPolicy::IsRuleEqualDirectionIgnored(a.get(), b.get())) << "sizes differ";
}

}  // namespace
}  // namespace FirewallTest

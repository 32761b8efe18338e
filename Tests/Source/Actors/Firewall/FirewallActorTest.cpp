// The firewall actor on a bus stand-in, reading the simulator's filter through the library.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Source/Actors/Firewall/FirewallActor.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Tests/Source/Actors/Firewall/PfFixture.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace FirewallTest {
namespace {

using namespace Actors;

constexpr _QV_EVENT_TYPE kRequest = 0x1080035E;
constexpr std::uint64_t kProcessId = 4242;
constexpr std::int64_t kTimeStamp = 133000000000000000;

// What a thrown event carried: its type and every field the test reads, by id.
struct Seen {
  _QV_EVENT_TYPE type;
  std::map<std::uint16_t, std::vector<std::uint8_t>> fields;

  bool Has(std::uint16_t id) const { return fields.count(id) != 0; }
  template <typename T>
  T Get(std::uint16_t id) const {
    T value{};
    const auto& bytes = fields.at(id);
    std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
  }
};

class NeedyBus : public EventsTest::ManifestBus {
 public:
  std::set<_QV_EVENT_TYPE> needed{kFirewallSetRuleIP4, kFirewallSetRuleIP6, kFirewallDeleteRuleIP4,
                                   kFirewallDeleteRuleIP6, kFirewallEnabled, kFirewallDisabled};
  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE type) override {
    return needed.count(type) != 0 ? STATUS_QV_EVENT_NEEDED : STATUS_QV_EVENT_NOT_NEEDED;
  }
};

class FirewallActorTest : public PfTest {
 protected:
  void SetUp() override {
    PfTest::SetUp();
    bus_.onThrow = [this](IEvent* event) {
      Seen seen{event->GetEventType(), {}};
      for (std::uint16_t id : {1, 2, 167, 170, 171, 172, 173, 174, 194, 195, 713, 994, 998, 999, 1000, 1001, 1002,
                               1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010}) {
        std::uint32_t size = 0;
        bus_.GetFieldSizeByFieldId(id, &size);
        const void* value = event->GetFieldPointer(id);
        if (value == nullptr) continue;
        const auto* buffer = static_cast<const _SIZED_BUFFER*>(value);
        const bool isBuffer = id == 173 || id == 174 || id == 1009 || id == 1010;
        const auto* bytes = isBuffer ? buffer->Buffer : static_cast<const std::uint8_t*>(value);
        seen.fields[id].assign(bytes, bytes + (isBuffer ? buffer->Length : size));
      }
      if (const auto* alias = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(803))) {
        seen.fields[803].assign(reinterpret_cast<const std::uint8_t*>(alias->Buffer),
                                reinterpret_cast<const std::uint8_t*>(alias->Buffer) + alias->Length);
      }
      thrown_.push_back(std::move(seen));
      event->Release();
    };
    IComponent* component = nullptr;
    ASSERT_EQ(FirewallActor::CreateInstance(bus_.GetConfigurationContext(), &component), STATUS_SUCCESS);
    component_ = component;
    actor_ = dynamic_cast<FirewallActor*>(component);
    ASSERT_NE(actor_, nullptr);
  }
  void TearDown() override {
    if (component_ != nullptr) component_->Release();
    PfTest::TearDown();
  }

  // Delivers one request and gives back what it threw.
  std::vector<Seen> Request(NTSTATUS expected = STATUS_SUCCESS, _QV_EVENT_TYPE type = kRequest) {
    IPopulateEvent* populator = nullptr;
    EXPECT_EQ(Events::PopulateEvent::CreatePopulator(bus_.GetConfigurationContext(), &populator), STATUS_SUCCESS);
    IEvent* request = nullptr;
    EXPECT_EQ(populator->SetEventType(type, &bus_), STATUS_SUCCESS);
    EXPECT_EQ(populator->SetFieldData(1, &kTimeStamp), STATUS_SUCCESS);
    EXPECT_EQ(populator->SetFieldData(2, &kProcessId), STATUS_SUCCESS);
    EXPECT_EQ(populator->EventCompleted(&request), STATUS_SUCCESS);
    populator->Release();
    thrown_.clear();
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(actor_->ProcessEvent(&context, request, 0), expected);
    request->Release();
    return thrown_;
  }
  void NoStateEvents() {
    bus_.needed.erase(kFirewallEnabled);
    bus_.needed.erase(kFirewallDisabled);
  }
  static std::vector<_QV_EVENT_TYPE> Types(const std::vector<Seen>& events) {
    std::vector<_QV_EVENT_TYPE> types;
    for (const auto& event : events) types.push_back(event.type);
    return types;
  }

  NeedyBus bus_;
  IComponent* component_ = nullptr;
  FirewallActor* actor_ = nullptr;
  std::vector<Seen> thrown_;
};

PfRule Ip4Rule(std::uint8_t lastByte) {
  PfRule rule = MakePfRule(Pf::kAfInet, Pf::kActionDrop, Pf::kDirectionIn);
  const std::uint8_t source[4] = {10, 0, 0, lastByte};
  std::memcpy(rule.rule.src.addr, source, 4);
  std::memset(rule.rule.src.mask, 0xFF, 4);
  rule.rule.dst.addr[0] = 192;
  return rule;
}

TEST_F(FirewallActorTest, TheFirstAnswerReportsEveryRuleAndTheStateThenOnlyChanges) {
  pf_->SetRules("", {Ip4Rule(1), Ip4Rule(2)});
  auto first = Request();
  EXPECT_EQ(Types(first), (std::vector<_QV_EVENT_TYPE>{kFirewallDisabled, kFirewallSetRuleIP4, kFirewallSetRuleIP4}));
  for (const auto& event : first) {
    EXPECT_EQ(event.Get<std::uint64_t>(2), kProcessId);
    EXPECT_EQ(event.Get<std::int64_t>(1), kTimeStamp);
  }
  EXPECT_EQ(first[1].Get<std::uint8_t>(713), 0) << "IsUnique is 0 in the first answer";
  EXPECT_EQ(first[1].Get<std::uint32_t>(171), 0x0100000Au) << "the source address as the filter stores it";
  EXPECT_EQ(first[1].Get<std::uint32_t>(1007), 0xFFFFFFFFu);
  EXPECT_EQ(first[1].Get<std::uint32_t>(172), 192u);
  EXPECT_EQ(first[1].Get<std::uint8_t>(170), 1) << "direction in";
  EXPECT_EQ(first[1].Get<std::uint8_t>(994), 2) << "drop";
  EXPECT_EQ(first[1].Get<std::uint8_t>(167), 6);
  EXPECT_FALSE(first[1].Has(998)) << "no port match, no port fields";
  EXPECT_FALSE(first[1].Has(194)) << "ICMP fields only for ICMP rules";
  EXPECT_FALSE(first[1].Has(1004)) << "no interface, no negation field";

  EXPECT_TRUE(Request().empty()) << "an unchanged ruleset and state throw nothing";

  pf_->SetRules("", {Ip4Rule(2), Ip4Rule(3)});
  const auto changed = Request();
  ASSERT_EQ(Types(changed), (std::vector<_QV_EVENT_TYPE>{kFirewallDeleteRuleIP4, kFirewallSetRuleIP4}));
  EXPECT_EQ(changed[0].Get<std::uint32_t>(171), 0x0100000Au);
  EXPECT_EQ(changed[1].Get<std::uint32_t>(171), 0x0300000Au);
  EXPECT_EQ(changed[1].Get<std::uint8_t>(713), 1);
}

TEST_F(FirewallActorTest, TheStateEventFollowsTheFilter) {
  EXPECT_EQ(Types(Request()), std::vector<_QV_EVENT_TYPE>{kFirewallDisabled});
  std::vector<std::uint8_t> out;
  const std::uint64_t zero = 0;
  ASSERT_EQ(pf_->Handle(Pf::DIOCSTARTREF, {reinterpret_cast<const std::uint8_t*>(&zero), 8}, out), 0);
  const auto enabled = Request();
  ASSERT_EQ(Types(enabled), std::vector<_QV_EVENT_TYPE>{kFirewallEnabled});
  EXPECT_EQ(enabled[0].Get<std::uint64_t>(2), kProcessId);
  EXPECT_TRUE(Request().empty());
}

struct PortCase {
  const char* name;
  std::uint8_t op;
  bool start;
  bool end;
};

TEST_F(FirewallActorTest, PortFieldsFollowTheOperator) {
  const PortCase cases[] = {
      {"none", 0, false, false},  {"range 1", 1, true, true},   {"equal", 2, true, false},
      {"less", 4, true, false},   {"range 8", 8, true, true},   {"inclusive", 9, true, true},
      {"unknown 10", 10, false, false},
  };
  std::vector<PfRule> rules;
  for (const auto& c : cases) {
    PfRule rule = MakePfRule(Pf::kAfInet, Pf::kActionPass, Pf::kDirectionOut);
    rule.rule.src.port[0] = htons(1000);
    rule.rule.src.port[1] = htons(2000);
    rule.rule.src.port_op = c.op;
    rule.rule.dst.port[0] = htons(53);
    rule.rule.dst.port[1] = htons(54);
    rule.rule.dst.port_op = c.op;
    rules.push_back(rule);
  }
  pf_->SetRules("", rules);
  NoStateEvents();
  const auto events = Request();
  ASSERT_EQ(events.size(), std::size(cases));
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen& event = events[index++];
    EXPECT_EQ(event.Has(998), c.start);
    EXPECT_EQ(event.Has(1002), c.start);
    EXPECT_EQ(event.Has(999), c.end);
    EXPECT_EQ(event.Has(1000), c.start);
    EXPECT_EQ(event.Has(1001), c.end);
    if (c.start) {
      EXPECT_EQ(event.Get<std::uint16_t>(998), 1000) << "host byte order";
      EXPECT_EQ(event.Get<std::uint16_t>(1002), c.op);
      EXPECT_EQ(event.Get<std::uint16_t>(1000), 53);
    }
    if (c.end) EXPECT_EQ(event.Get<std::uint16_t>(999), 2000);
    EXPECT_EQ(event.Get<std::uint8_t>(170), 0) << "direction out";
    EXPECT_EQ(event.Get<std::uint8_t>(994), 1) << "pass";
  }
}

TEST_F(FirewallActorTest, AnIcmp6RuleWithItsAddressesInterfaceAndNegations) {
  PfRule rule = MakePfRule(Pf::kAfInet6, Pf::kActionPass, Pf::kDirectionInOut, 58);
  rule.rule.type = 128;
  rule.rule.code = 0;
  rule.rule.src.addr[0] = 0xFE;
  rule.rule.src.addr[1] = 0x80;
  rule.rule.src.mask[0] = 0xFF;
  rule.rule.dst.addr[15] = 1;
  rule.rule.dst.neg = 1;
  rule.rule.ifnot = 1;
  std::memcpy(rule.rule.ifname, "en0", 3);
  pf_->SetRules("", {rule});
  bus_.needed = {kFirewallSetRuleIP6};
  const auto events = Request();
  ASSERT_EQ(Types(events), std::vector<_QV_EVENT_TYPE>{kFirewallSetRuleIP6});
  const Seen& event = events[0];
  EXPECT_EQ(event.Get<std::uint16_t>(194), 128);
  ASSERT_TRUE(event.Has(195));
  EXPECT_EQ(event.Get<std::uint16_t>(195), 0);
  ASSERT_EQ(event.fields.at(173).size(), 16u);
  EXPECT_EQ(event.fields.at(173)[0], 0xFE);
  EXPECT_EQ(event.fields.at(174)[15], 1);
  EXPECT_EQ(event.fields.at(1009)[0], 0xFF);
  EXPECT_EQ(event.fields.at(1010).size(), 16u);
  EXPECT_FALSE(event.Has(171)) << "IPv6 rules carry only the IPv6 address fields";
  EXPECT_EQ(event.Get<std::uint8_t>(1005), 0);
  EXPECT_EQ(event.Get<std::uint8_t>(1006), 1);
  EXPECT_EQ(event.Get<std::uint8_t>(1004), 1);
  EXPECT_EQ(event.Get<std::uint8_t>(170), 3) << "in and out";
  const auto& alias = event.fields.at(803);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(alias.data()), alias.size() / 2), u"en0");
}

TEST_F(FirewallActorTest, RuleEquality) {
  struct Case {
    const char* name;
    void (*edit)(Pf::pf_rule&);
    bool equal;
  };
  const Case cases[] = {
      {"same", [](Pf::pf_rule&) {}, true},
      {"ticket-like bytes the actor does not read", [](Pf::pf_rule& r) { r.reserved[10] = 9; }, true},
      {"negation 1 against 2", [](Pf::pf_rule& r) { r.src.neg = 2; }, true},
      {"operator 0 against 12", [](Pf::pf_rule& r) { r.src.port_op = 12; }, true},
      {"scrub against another unknown action", [](Pf::pf_rule& r) { r.action = 7; }, true},
      {"af", [](Pf::pf_rule& r) { r.af = Pf::kAfInet6; }, false},
      {"proto", [](Pf::pf_rule& r) { r.proto = 17; }, false},
      {"source mask", [](Pf::pf_rule& r) { r.src.mask[3] = 0; }, false},
      {"destination negation", [](Pf::pf_rule& r) { r.dst.neg = 1; }, false},
      {"destination port", [](Pf::pf_rule& r) { r.dst.port[1] = 1; }, false},
      {"direction", [](Pf::pf_rule& r) { r.direction = Pf::kDirectionOut; }, false},
      {"interface negation", [](Pf::pf_rule& r) { r.ifnot = 1; }, false},
      {"interface named", [](Pf::pf_rule& r) { r.ifname[0] = 'e'; }, false},
  };
  PfRule base = Ip4Rule(1);
  base.rule.action = Pf::kActionScrub;
  base.rule.src.neg = 1;
  for (const auto& c : cases) {
    Pf::pf_rule changed = base.rule;
    c.edit(changed);
    EXPECT_EQ(FirewallActor::IsRuleEqual(base.rule, changed), c.equal) << c.name;
  }
}

TEST_F(FirewallActorTest, WithoutRuleReceiversTheSnapshotStays) {
  pf_->SetRules("", {Ip4Rule(1)});
  bus_.needed = {kFirewallEnabled, kFirewallDisabled};
  EXPECT_EQ(Types(Request()), std::vector<_QV_EVENT_TYPE>{kFirewallDisabled});
  bus_.needed = {kFirewallSetRuleIP4, kFirewallDeleteRuleIP4};
  pf_->SetRules("", {Ip4Rule(2)});
  const auto events = Request();
  EXPECT_EQ(Types(events), std::vector<_QV_EVENT_TYPE>{kFirewallSetRuleIP4})
      << "compared against no snapshot: the earlier rule was never kept";
  EXPECT_EQ(events[0].Get<std::uint8_t>(713), 0);
}

TEST_F(FirewallActorTest, AnInterfaceNameWithoutUtf16FormEndsTheAnswerAndKeepsTheSnapshot) {
  pf_->SetRules("", {Ip4Rule(1)});
  NoStateEvents();
  ASSERT_EQ(Request().size(), 1u);
  PfRule bad = Ip4Rule(2);
  bad.rule.ifname[0] = static_cast<char>(0xFF);
  pf_->SetRules("", {bad});
  const auto events = Request(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Types(events), std::vector<_QV_EVENT_TYPE>{kFirewallDeleteRuleIP4}) << "deletions come first";
  pf_->SetRules("", {Ip4Rule(1)});
  EXPECT_TRUE(Request().empty()) << "the snapshot before the failed answer is still the previous one";
}

TEST_F(FirewallActorTest, AFilterThatCannotBeReadCountsAsNoRules) {
  pf_->SetRules("", {Ip4Rule(1)});
  NoStateEvents();
  ASSERT_EQ(Request().size(), 1u);
  simulator_->Unpublish(Pf::kServiceName);
  EXPECT_EQ(Types(Request()), std::vector<_QV_EVENT_TYPE>{kFirewallDeleteRuleIP4});
}

TEST_F(FirewallActorTest, OtherEventsAreIgnoredAndEveryVersionOfTheRequestServes) {
  pf_->SetRules("", {Ip4Rule(1)});
  EXPECT_TRUE(Request(STATUS_SUCCESS, kFirewallEnabled).empty());
  EXPECT_TRUE(pf_->Requests().empty()) << "the filter was not read";
}

}  // namespace
}  // namespace FirewallTest

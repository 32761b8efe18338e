// The firewall actor on the bus of the embedded configuration "Zero", created from its class row: a
// rule look-up request from the kernel reaches it through the bus bridge, and its answers go back to
// the kernel the same way, as "Zero"'s routes say.

#include <gtest/gtest.h>

#include <string_view>

#include "Platform/KernelSim/PfService.h"
#include "Source/Actors/Firewall/FirewallActor.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace {

using BridgeTest::Bytes;
using BridgeTest::TypeOf;

class FirewallOnZero : public BridgeTest::BridgeCore {
 protected:
  void SetUp() override {
    realClasses_ = {ClassIds::kFirewallActor};
    BridgeCore::SetUp();
    ASSERT_TRUE(simulator_->Publish(Platform::PfDevice::kServiceName, pf_));
  }

  std::shared_ptr<Platform::KernelSim::PfService> pf_ = std::make_shared<Platform::KernelSim::PfService>();
};

TEST_F(FirewallOnZero, ALookupRequestFromTheKernelIsAnsweredBackToTheKernel) {
  Platform::KernelSim::PfService::Rule rule;
  rule.rule.af = Platform::PfDevice::kAfInet6;
  rule.rule.action = Platform::PfDevice::kActionDrop;
  rule.rule.proto = 58;
  pf_->SetRules("", {rule});
  StartCore();
  peer_->Collect();

  ASSERT_EQ(peer_->Inject(BridgeTest::Event(0x1080035E, 1)), kIOReturnSuccess);
  const auto answers = peer_->CollectAtLeast(2, BridgeTest::kWaitMs);
  ASSERT_EQ(answers.size(), 2u);
  // The bus hands each answer to the bridge on its worker threads: they may reach the kernel in either order.
  const bool ruleFirst = TypeOf(answers[0]) == Actors::kFirewallSetRuleIP6;
  EXPECT_EQ(TypeOf(answers[ruleFirst ? 1 : 0]), Actors::kFirewallDisabled);
  EXPECT_EQ(TypeOf(answers[ruleFirst ? 0 : 1]), Actors::kFirewallSetRuleIP6);
  const auto typed = Typed(answers[ruleFirst ? 0 : 1]);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->eventClass().name, std::string_view("QVEventFirewallSetRuleIP6MacV1"));

  // Later requests answer only the changes: an unchanged ruleset gives nothing, a removed rule its
  // deletion, a rule put back its setting. (Requests may be served on different bus threads; whichever
  // sees a change answers it, so the answers are exactly these two.)
  ASSERT_EQ(peer_->Inject(BridgeTest::Event(0x1080035E, 2)), kIOReturnSuccess);
  pf_->SetRules("", {});
  ASSERT_EQ(peer_->Inject(BridgeTest::Event(0x1080035E, 3)), kIOReturnSuccess);
  auto changes = peer_->CollectAtLeast(1, BridgeTest::kWaitMs);
  pf_->SetRules("", {rule});
  ASSERT_EQ(peer_->Inject(BridgeTest::Event(0x1080035E, 4)), kIOReturnSuccess);
  for (auto& more : peer_->CollectAtLeast(1, BridgeTest::kWaitMs)) changes.push_back(std::move(more));
  StopTheBus();  // waits for every delivery under way
  for (auto& more : peer_->Collect()) changes.push_back(std::move(more));
  std::vector<std::uint32_t> types;
  for (const auto& change : changes) types.push_back(TypeOf(change));
  EXPECT_EQ(types, (std::vector<std::uint32_t>{Actors::kFirewallDeleteRuleIP6, Actors::kFirewallSetRuleIP6}));
}

}  // namespace

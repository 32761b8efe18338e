#include "Source/Morvekd/KernelExtension/ContainmentExemption.h"

#include <gtest/gtest.h>

#include <optional>

#include "Tests/Source/Morvekd/GatewayFixture.h"

namespace {

using Platform::KernelSim::MorvekAgent;
using Call = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

const std::vector<std::uint8_t> kPort443 = {0x01, 0x02, 0xBB, 0x01};
const std::vector<std::uint8_t> kPort8443 = {0x01, 0x02, 0xFB, 0x20};

class ContainmentExemptionConcurrency : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ASSERT_TRUE(Publish());
  }
  // Calls since the last look.
  std::vector<Call> TakeCalls() {
    std::vector<Call> calls;
    for (auto& call : agent_->Calls()) calls.emplace_back(call.selector, call.input);
    agent_->ClearCalls();
    return calls;
  }
};

TEST_F(ContainmentExemptionConcurrency, LifetimeAllowsThenDisallowsDNSAndPort) {
  std::optional<ContainmentExemption> exemption(std::in_place, 443, gateway_);
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{6, {}}, {9, kPort443}}));
  EXPECT_TRUE(agent_->DNSAllowed());
  exemption.reset();
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{8, {}}, {11, kPort443}}));
  EXPECT_FALSE(agent_->DNSAllowed());
  EXPECT_TRUE(agent_->AllowedPorts().empty());
  ASSERT_EQ(log_.Entries().size(), 2u);
  EXPECT_EQ(log_.Entries()[0].text, "Allowed DNS and HTTPS.");
  EXPECT_EQ(log_.Entries()[1].text, "Disallowed DNS and HTTPS.");
}

// Ending one holder's exemption must not cut another holder of the same port.
TEST_F(ContainmentExemptionConcurrency, OnlyTheLastHolderDisallows) {
  std::optional<ContainmentExemption> cloud(std::in_place, 443, gateway_);
  std::optional<ContainmentExemption> transfer(std::in_place, 443, gateway_);
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{6, {}}, {9, kPort443}}));
  cloud.reset();
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(agent_->DNSAllowed());
  transfer.reset();
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{8, {}}, {11, kPort443}}));
}

TEST_F(ContainmentExemptionConcurrency, DNSStaysWhileAnotherPortIsHeld) {
  std::optional<ContainmentExemption> cloud(std::in_place, 443, gateway_);
  std::optional<ContainmentExemption> transfer(std::in_place, 8443, gateway_);
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{6, {}}, {9, kPort443}, {9, kPort8443}}));
  cloud.reset();
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{11, kPort443}}));
  transfer.reset();
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{8, {}}, {11, kPort8443}}));
}

TEST_F(ContainmentExemptionConcurrency, RefusalIsLoggedOnlyWhileContained) {
  struct Case {
    std::uint32_t contained;
    std::size_t errors;
  };
  for (const Case c : {Case{1, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.contained);
    agent_->SetContainment(c.contained);
    agent_->ForceReturn(MorvekAgent::kAllowDNS, kIOReturnNotPermitted);
    const std::size_t before = log_.Entries().size();
    {
      ContainmentExemption exemption(443, gateway_);
      // The port is not tried after DNS failed; the containment state is asked once.
      EXPECT_EQ(TakeCalls(), (std::vector<Call>{{6, {}}, {5, {}}}));
      const auto entries = log_.Entries();
      ASSERT_EQ(entries.size() - before, c.errors);
      if (c.errors != 0) {
        EXPECT_EQ(entries.back().text, "Failed to allow DNS and HTTPS: unknown(kernReturn: -536870174)");
        EXPECT_EQ(entries.back().function, "allowDNSAndHTTPS(port:)");
      }
      agent_->ClearForcedReturn(MorvekAgent::kAllowDNS);
    }
    TakeCalls();
  }
}

TEST_F(ContainmentExemptionConcurrency, UnknownContainmentStateIsLoggedInsteadOfRefusal) {
  agent_->ForceReturn(MorvekAgent::kAllowDNS, kIOReturnNotPermitted);
  agent_->ForceReturn(MorvekAgent::kContainmentState, kIOReturnNotPermitted);
  ContainmentExemption exemption(443, gateway_);
  const auto entries = log_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Could not get containment state unknown(kernReturn: -536870174)");
  EXPECT_EQ(entries[0].function, "isContained()");
}

TEST_F(ContainmentExemptionConcurrency, LaterHolderRetriesWhatAnEarlierOneFailedToGet) {
  agent_->ForceReturn(MorvekAgent::kAllowTCPPort, kIOReturnNotPermitted);
  ContainmentExemption first(443, gateway_);
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{6, {}}, {9, kPort443}, {5, {}}}));
  agent_->ClearForcedReturn(MorvekAgent::kAllowTCPPort);
  ContainmentExemption second(443, gateway_);
  EXPECT_EQ(TakeCalls(), (std::vector<Call>{{9, kPort443}}));
  EXPECT_EQ(agent_->AllowedPorts().size(), 1u);
}

// The last holder withdraws its port even when withdrawing DNS fails (a kernel that timed out, say):
// otherwise the port would stay exempted with no holder left. The first failure is the one logged.
TEST_F(ContainmentExemptionConcurrency, ThePortIsWithdrawnEvenWhenWithdrawingDNSFails) {
  struct Case {
    bool portFails;
  };
  agent_->SetContainment(1);
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.portFails);
    std::optional<ContainmentExemption> exemption(std::in_place, 443, gateway_);
    TakeCalls();
    const std::size_t before = log_.Entries().size();
    agent_->ForceReturn(MorvekAgent::kDisallowDNS, kIOReturnNotResponding);
    if (c.portFails) agent_->ForceReturn(MorvekAgent::kDisallowTCPPort, kIOReturnNotPermitted);
    exemption.reset();
    EXPECT_EQ(TakeCalls(), (std::vector<Call>{{8, {}}, {11, kPort443}, {5, {}}}));
    EXPECT_EQ(agent_->AllowedPorts().empty(), !c.portFails);
    const auto entries = log_.Entries();
    ASSERT_EQ(entries.size() - before, 1u);
    EXPECT_EQ(entries.back().function, "disallowDNSAndHTTPS(port:)");
    EXPECT_EQ(entries.back().text, "Failed to disallow DNS and HTTPS: " +
                                       KernelExtensionError::unknown(kIOReturnNotResponding).description());
    agent_->ClearForcedReturn(MorvekAgent::kDisallowDNS);
    agent_->ClearForcedReturn(MorvekAgent::kDisallowTCPPort);
  }
}

}  // namespace

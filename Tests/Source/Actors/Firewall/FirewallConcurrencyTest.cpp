// The firewall actor is a queued receiver: the bus's workers may deliver several look-up requests to it
// at once. The snapshot of the previous answer is the actor's state: requests served together must
// still report each rule appearing once, and the state once, as one request after another would.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "Source/Actors/Firewall/FirewallActor.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Tests/Source/Actors/Firewall/PfFixture.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Support/DeliverTogether.h"

namespace FirewallTest {
namespace {

using namespace Actors;

class FirewallConcurrency : public PfTest {};

// Wants every event, the rule and state events among them.
class NeedyBus : public EventsTest::ManifestBus {
 public:
  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE) override { return STATUS_QV_EVENT_NEEDED; }
};

TEST_F(FirewallConcurrency, RequestsServedTogetherReportEachRuleAndTheStateOnce) {
  std::vector<PfRule> rules;
  for (std::uint8_t last = 1; last <= 6; ++last) {
    PfRule rule = MakePfRule(Pf::kAfInet, Pf::kActionDrop, Pf::kDirectionIn);
    const std::uint8_t source[4] = {10, 0, 0, last};
    std::memcpy(rule.rule.src.addr, source, 4);
    std::memset(rule.rule.src.mask, 0xFF, 4);
    rules.push_back(rule);
  }
  pf_->SetRules("", rules);

  NeedyBus bus;
  std::mutex lock;
  std::map<_QV_EVENT_TYPE, int> types;
  std::map<std::uint32_t, int> setSources;
  bus.onThrow = [&](IEvent* event) {
    std::lock_guard guard(lock);
    ++types[event->GetEventType()];
    if (event->GetEventType() == kFirewallSetRuleIP4) {
      ++setSources[*static_cast<const std::uint32_t*>(event->GetFieldPointer(171))];
    }
    event->Release();
  };
  IComponent* component = nullptr;
  ASSERT_EQ(FirewallActor::CreateInstance(bus.GetConfigurationContext(), &component), STATUS_SUCCESS);
  auto* actor = dynamic_cast<FirewallActor*>(component);
  ASSERT_NE(actor, nullptr);

  constexpr std::size_t kRounds = 10;
  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t) {
    IPopulateEvent* populator = nullptr;
    ASSERT_EQ(Events::PopulateEvent::CreatePopulator(bus.GetConfigurationContext(), &populator), STATUS_SUCCESS);
    const std::uint64_t processId = 4000 + thread;
    IEvent* request = nullptr;
    EXPECT_EQ(populator->SetEventType(0x1080035E, &bus), STATUS_SUCCESS);
    EXPECT_EQ(populator->SetFieldData(2, &processId), STATUS_SUCCESS);
    EXPECT_EQ(populator->EventCompleted(&request), STATUS_SUCCESS);
    populator->Release();
    ASSERT_NE(request, nullptr);
    _EVENTBUS_CONTEXT context{&bus, nullptr};
    EXPECT_EQ(actor->ProcessEvent(&context, request, 0), STATUS_SUCCESS);
    request->Release();
  });

  EXPECT_EQ(types, (std::map<_QV_EVENT_TYPE, int>{{kFirewallDisabled, 1}, {kFirewallSetRuleIP4, 6}}));
  EXPECT_EQ(setSources.size(), 6u) << "each rule once";
  component->Release();
}

}  // namespace
}  // namespace FirewallTest

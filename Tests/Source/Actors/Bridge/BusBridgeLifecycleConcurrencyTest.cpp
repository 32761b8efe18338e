// The bridge's life across the core's own changes while events flow through it: a reload of the
// configuration (the bridge is one object for the process, shared by the configurations' buses).

#include <gtest/gtest.h>

#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace BridgeTest {
namespace {

using Platform::KernelSim::BusBridgeCollector;
using Platform::KernelSim::BusBridgeFeeder;

class BridgeLifecycleConcurrency : public BridgeCore {
 protected:
  // Loads "Zero" again as the next configuration, which retires the current one.
  static void Reload() {
    IComponent* component = nullptr;
    ASSERT_EQ(ConfigurationManager::ConfigurationManager::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    auto* manager = static_cast<ConfigurationManager::ConfigurationManager*>(
        static_cast<ConfigurationManager::IConfigurationManager*>(component));
    std::uint8_t* blob = nullptr;
    ASSERT_EQ(ConfigurationManager::ConfigurationManager::ReadEmbeddedConfig(1, &blob), STATUS_SUCCESS);
    char16_t nameText[] = u"Next";
    UNICODE_STRING name{8, 10, nameText};
    EXPECT_EQ(manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), &name), STATUS_SUCCESS);
    manager->Release();
  }
};

TEST_F(BridgeLifecycleConcurrency, ReloadsWhileEventsFlowKeepTheBridgeRunningBothWays) {
  StartCore();
  peer_->Collect();
  // Kernel events that "Zero" routes back to the bridge: each one crosses queue 2, the bus and queue 1.
  constexpr std::uint64_t kCount = 400;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t arrived = 0;
  BusBridgeCollector collector(agent_, [&](const Platform::KernelSim::Entry&) {
    std::lock_guard guard(lock);
    ++arrived;
    changed.notify_all();
  });
  BusBridgeFeeder feeder(
      agent_, [&](std::uint64_t i) -> std::optional<Bytes> {
        return i < kCount ? std::optional(Event(kFileInfo, 5000 + i)) : std::nullopt;
      },
      1000);
  bus_.reset();  // the test's handle would hold the retired bus up
  for (int round = 0; round < 3; ++round) Reload();
  ASSERT_TRUE(feeder.WaitUntilDone(kWaitMs));

  // The retired configurations' stops did not stop the bridge that the current one started.
  EXPECT_TRUE(bridge_->bridging());
  EXPECT_EQ(busBridge(), bridge_);
  {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return arrived >= kCount; });
    EXPECT_EQ(arrived, kCount);
  }
  EXPECT_EQ(bridge_->statistics().received, kCount);
  EXPECT_EQ(bridge_->drops().noBus, 0u) << "kernel events thrown at a retired configuration's bus";
}

}  // namespace
}  // namespace BridgeTest

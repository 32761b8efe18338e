// The bridge's life while events flow through it: reloads of the configuration (the bridge is one object
// for the process, shared by the configurations' buses), the core's teardown with the reader throwing
// and the writer parked, stops and starts under a flood past the memory queue's bound, and a kernel side
// that comes and goes.

#include <gtest/gtest.h>

#include <thread>

#include "Platform/KernelClient/DataQueue.h"
#include "Platform/KernelClient/KernelClient.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"
#include "Tests/Source/Core/Configuration/ZeroSupport.h"

namespace BridgeTest {
namespace {

using Platform::KernelSim::BusBridgeCollector;
using Platform::KernelSim::BusBridgeFeeder;
using Platform::KernelSim::BusBridgePeer;

class BridgeLifecycleConcurrency : public BridgeCore {
 protected:
  // Loads "Zero" again as the next configuration, which retires the current one.
  static void Reload() { ZeroSupport::LoadZeroAgain(); }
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
      agent_,
      [&](std::uint64_t i) -> std::optional<Bytes> {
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

TEST_F(BridgeLifecycleConcurrency, TheCoreStopsWhileTheReaderThrowsAndTheWriterIsParked) {
  for (int round = 0; round < 3; ++round) {
    // Room for two events in queue 1, which nobody drains: kernel events routed back to the bridge park.
    ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToKernel,
                                     2 * Platform::KernelClient::DataQueueEntrySpan(Event(kFileInfo, 1).size())));
    StartCore(round == 0);
    BusBridgeFeeder feeder(
        agent_, [&](std::uint64_t i) -> std::optional<Bytes> { return Event(kFileInfo, 9000 + i); }, 0);
    for (int i = 0; i < 2000 && bridge_->eventQueueSize() < 10; ++i) std::this_thread::yield();
    const auto before = std::chrono::steady_clock::now();
    StopCore();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3)) << "stop waited out a time-out";
    feeder.Stop();
    agent_->Drain(BusBridgePeer::kToKernel);
    agent_->Drain(BusBridgePeer::kToUserspace);
  }
}

TEST_F(BridgeLifecycleConcurrency, StopsAndStartsUnderAFloodKeepTheBoundAndLoseNothingUncounted) {
  ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToKernel,
                                   4 * Platform::KernelClient::DataQueueEntrySpan(Event(kFileInfo, 1).size())));
  StartCore();
  peer_->Collect();
  constexpr std::size_t kBound = 16;
  bridge_->setEventQueueLimits(kBound, 1u << 20);
  std::atomic<bool> sending{true};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::size_t> largest{0};
  std::atomic<std::size_t> collected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const auto event = Typed(Event(kFileInfo, 100 + static_cast<std::uint64_t>(t)));
      while (sending.load()) {
        bridge_->processEvent(event, bus_, 0);
        delivered.fetch_add(1);
        const std::size_t size = bridge_->eventQueueSize();
        std::size_t seen = largest.load();
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (sending.load()) collected.fetch_add(peer_->Collect().size());
  });
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(bridge_->stop());
    ASSERT_TRUE(bridge_->start());
  }
  sending.store(false);
  for (auto& thread : threads) thread.join();
  std::size_t arrived = collected.load();
  while (arrived + bridge_->drops().queueOverflow < delivered.load()) {
    auto more = peer_->CollectAtLeast(1, kWaitMs);
    if (more.empty()) break;
    arrived += more.size();
  }
  EXPECT_LE(largest.load(), kBound);
  EXPECT_EQ(arrived + bridge_->drops().queueOverflow, delivered.load()) << "every event written or counted";
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
}

TEST_F(BridgeLifecycleConcurrency, AKernelSideThatComesAndGoesLeavesNothingBehindAndIsBridgedOnceBack) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  StartCore();
  const std::size_t mappings = Platform::KernelClient::LiveMappingCount();
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    while (churning.load()) {
      Unpublish();
      std::this_thread::yield();
      Publish();
    }
  });
  BusBridgeFeeder feeder(
      agent_, [&](std::uint64_t i) -> std::optional<Bytes> { return Event(kFileInfo, 9000 + i); }, 0);
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(bridge_->stop());
    ASSERT_TRUE(bridge_->start());
    bridge_->processEvent(Typed(Event(kFileInfo, 1)), bus_, 0);
  }
  churning.store(false);
  churn.join();
  feeder.Stop();
  if (!simulator_->IsPublished(Platform::KernelSim::MorvekAgent::kServiceName)) ASSERT_TRUE(Publish());
  // Whatever pass is pending (a start pass or the reader's) maps the pair again.
  for (int i = 0; i < 100 && !bridge_->bridging(); ++i) {
    clock.Advance(BusBridge::kRetryTicks);
    agent_->WaitForMapRequests(2, agent_->MapRequests(2) + 1, 100);
  }
  ASSERT_TRUE(bridge_->bridging());
  const Bytes event = Event(kFileInfoRequest, 4242);
  ASSERT_EQ(peer_->InjectWaiting(event, kWaitMs), kIOReturnSuccess);
  EXPECT_EQ(record_.WaitFor(kFileInfoRequest, 1).size(), 1u);
  ASSERT_TRUE(bridge_->stop());
  EXPECT_EQ(Platform::KernelClient::LiveMappingCount(), mappings - 2) << "a mapping of the bridge was left behind";
  ASSERT_TRUE(bridge_->start());
}

}  // namespace
}  // namespace BridgeTest

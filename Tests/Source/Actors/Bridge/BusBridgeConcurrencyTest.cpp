// The bridge under load from several bus threads at once while the kernel's queue fills and drains,
// and a stop racing with deliveries.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "Platform/KernelClient/DataQueue.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace BridgeTest {
namespace {

using Platform::KernelSim::BusBridgePeer;

// The same fixture, under its concurrency name.
class BridgeCoreConcurrency : public BridgeCore {};

constexpr int kThreads = 4;
constexpr int kPerThread = 60;

TEST_F(BridgeCoreConcurrency, EveryEventArrivesOnceAndEachSendersOrderHolds) {
  // A small kernel queue, so that events park and the writer and direct writes interleave.
  ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToKernel,
                                   4 * Platform::KernelClient::DataQueueEntrySpan(Event(kFileInfo, 1000).size())));
  StartCore();
  peer_->Collect();
  std::map<Bytes, std::pair<int, int>> origin;  // entry -> (sender, index)
  std::vector<std::vector<std::shared_ptr<QVEvent>>> typed(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const Bytes bytes = Event(kFileInfo, 1000 + static_cast<std::uint64_t>(t * kPerThread + i));
      origin[bytes] = {t, i};
      typed[t].push_back(Typed(bytes));
    }
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (const auto& event : typed[t]) bridge_->processEvent(event, bus_, 0);
    });
  }
  std::vector<Bytes> arrived;
  while (arrived.size() < origin.size()) {
    auto more = peer_->CollectAtLeast(origin.size() - arrived.size(), kWaitMs);
    if (more.empty()) break;
    arrived.insert(arrived.end(), more.begin(), more.end());
  }
  for (auto& sender : senders) sender.join();

  ASSERT_EQ(arrived.size(), origin.size());
  std::vector<int> next(kThreads, 0);
  for (const Bytes& entry : arrived) {
    auto found = origin.find(entry);
    ASSERT_NE(found, origin.end()) << "an entry nobody sent";
    auto [sender, index] = found->second;
    EXPECT_EQ(index, next[sender]) << "sender " << sender << " out of order";
    next[sender] = index + 1;
  }
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
  EXPECT_EQ(bridge_->drops().queueOverflow, 0u);
}

TEST_F(BridgeCoreConcurrency, StopAndStartWhileBusThreadsDeliver) {
  StartCore();
  peer_->Collect();
  std::atomic<bool> sending{true};
  std::atomic<int> delivered{0};
  std::atomic<std::size_t> collected{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      const auto event = Typed(Event(kFileInfo, 2000 + static_cast<std::uint64_t>(t)));
      while (sending.load()) {
        bridge_->processEvent(event, bus_, 0);
        delivered.fetch_add(1);
        collected.fetch_add(peer_->Collect().size());
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(bridge_->stop());
    ASSERT_TRUE(bridge_->start());
    EXPECT_TRUE(bridge_->bridging());
  }
  sending.store(false);
  for (auto& sender : senders) sender.join();
  // Whatever waited is written once the bridge runs; nothing is lost or doubled.
  std::size_t arrived = collected.load();
  while (arrived + bridge_->drops().queueOverflow < static_cast<std::size_t>(delivered.load())) {
    auto more = peer_->CollectAtLeast(1, kWaitMs);
    if (more.empty()) break;
    arrived += more.size();
  }
  EXPECT_EQ(arrived + bridge_->drops().queueOverflow, static_cast<std::size_t>(delivered.load()));
}

}  // namespace
}  // namespace BridgeTest

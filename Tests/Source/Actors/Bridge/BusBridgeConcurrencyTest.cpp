// The bridge under load from several bus threads at once while the kernel's queue fills and drains,
// and a stop racing with deliveries.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "Platform/KernelClient/DataQueue.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"
#include "Tests/Support/HoldGate.h"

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
  // The kernel reads queue 1 only on a doorbell: entries the writer wrote but never rang for stay there,
  // and the whole wait is bounded so that they fail the test instead of holding it up for good.
  std::vector<Bytes> arrived;
  const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  while (arrived.size() < origin.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto more = peer_->CollectAtLeast(origin.size() - arrived.size(), static_cast<int>(left.count()));
    arrived.insert(arrived.end(), more.begin(), more.end());
  }
  for (auto& sender : senders) sender.join();

  ASSERT_EQ(arrived.size(), origin.size()) << "entries written into queue 1 were never announced to the kernel";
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

// Several bus threads deliver at once while the kernel drains a queue 1 that holds four events, so the
// direct writes, the memory queue and the writer all take turns. An event whose delivery returned before
// another's began was there first: it must reach the kernel first (a new event never overtakes waiting
// ones, and the writer keeps their order).
TEST_F(BridgeCoreConcurrency, EventsReachTheKernelInTheOrderTheyReachedTheBridge) {
  constexpr int kSenders = 4;
  constexpr int kEach = 400;
  ASSERT_TRUE(agent_->SetQueueSize(BusBridgePeer::kToKernel,
                                   4 * Platform::KernelClient::DataQueueEntrySpan(Event(kFileInfo, 5000).size())));
  StartCore();
  peer_->Collect();
  struct Sent {
    std::uint64_t before;  // deliveries that had returned when this one began
    std::uint64_t rank;    // 1 + deliveries that had returned before this one did
  };
  std::map<Bytes, Sent> sent;
  std::vector<std::vector<std::pair<Bytes, std::shared_ptr<QVEvent>>>> events(kSenders);
  for (int t = 0; t < kSenders; ++t) {
    for (int i = 0; i < kEach; ++i) {
      Bytes bytes = Event(kFileInfo, 5000 + static_cast<std::uint64_t>(t * kEach + i));
      sent[bytes] = {};
      events[t].emplace_back(bytes, Typed(bytes));
    }
  }
  std::atomic<std::uint64_t> returned{0};
  std::mutex sentLock;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (const auto& [bytes, event] : events[t]) {
        const std::uint64_t before = returned.load();
        bridge_->processEvent(event, bus_, 0);
        const std::uint64_t rank = returned.fetch_add(1) + 1;
        std::lock_guard guard(sentLock);
        sent[bytes] = {before, rank};
      }
    });
  }
  std::vector<Bytes> arrived;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (arrived.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    for (Bytes& entry : peer_->Collect()) arrived.push_back(std::move(entry));
  }
  for (auto& sender : senders) sender.join();

  ASSERT_EQ(arrived.size(), sent.size());
  std::vector<bool> seen(sent.size() + 1, false);
  std::uint64_t allSeenUpTo = 0;  // every delivery of rank 1..allSeenUpTo has arrived
  for (const Bytes& entry : arrived) {
    const auto found = sent.find(entry);
    ASSERT_NE(found, sent.end()) << "an entry nobody sent";
    ASSERT_GE(allSeenUpTo, found->second.before) << "an event overtook one that reached the bridge before it";
    seen[found->second.rank] = true;
    while (allSeenUpTo < sent.size() && seen[allSeenUpTo + 1]) ++allSeenUpTo;
  }
  EXPECT_EQ(bridge_->drops().queueOverflow, 0u);
}

// A kernel side whose doorbell call can be held: while the gate is held, a doorbell call waits in the
// simulator until the test releases it.
class GatedAgent : public Platform::KernelSim::MorvekAgent {
 public:
  kern_return_t Call(Platform::KernelSim::ConnectionId connection, std::uint32_t selector,
                     std::span<const std::uint64_t> scalarsIn, std::span<const std::uint8_t> structIn,
                     std::uint32_t scalarOutCapacity, std::uint32_t structOutCapacity,
                     std::vector<std::uint64_t>& scalarsOut, std::vector<std::uint8_t>& structOut) override {
    if (selector == kDataQueueDataAvailable) doorbell.Pass();
    return MorvekAgent::Call(connection, selector, scalarsIn, structIn, scalarOutCapacity, structOutCapacity,
                             scalarsOut, structOut);
  }

  HoldGate doorbell;
};

// Events written while a ring is under way wait for the next ring: it must come, even when the flood
// stops right there, so that nothing is left in queue 1 unannounced.
TEST_F(BridgeCoreConcurrency, EntriesWrittenDuringARingAreAnnouncedByTheNextWhenTheFloodStops) {
  auto gated = std::make_shared<GatedAgent>();
  agent_ = gated;
  peer_.emplace(agent_);
  StartCore();
  // What the start routed to the bridge is written and announced first, so that the only ring from here
  // on is the test's.
  std::size_t written = 0;
  ASSERT_TRUE(TestSupport::Eventually([&] {
    written += peer_->Collect().size();
    return bridge_->eventQueueSize() == 0 && bridge_->statistics().sent == written;
  }));
  const std::uint64_t sent = bridge_->statistics().sent;
  const std::uint64_t doorbells = agent_->DoorbellCount(BusBridgePeer::kToKernel);

  std::vector<std::jthread> threads;  // joined after the gate is released, also when an assertion fails
  const std::unique_ptr<HoldGate, void (*)(HoldGate*)> release(&gated->doorbell,
                                                               [](HoldGate* gate) { gate->Release(); });
  gated->doorbell.Hold();
  const int entered = gated->doorbell.Entered();
  const Bytes first = Event(kFileInfo, 8000);
  threads.emplace_back([&] { bridge_->processEvent(Typed(first), bus_, 0); });
  ASSERT_TRUE(gated->doorbell.WaitUntilEntered(entered + 1)) << "the first write rings";
  // Two bus threads write while that ring is held; neither rings on its own, and then the flood stops.
  std::vector<Bytes> during;
  for (std::uint64_t i = 1; i <= 4; ++i) during.push_back(Event(kFileInfo, 8000 + i));
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = t; i < 4; i += 2) bridge_->processEvent(Typed(during[static_cast<std::size_t>(i)]), bus_, 0);
      });
    }
  }
  EXPECT_EQ(bridge_->statistics().sent, sent);
  gated->doorbell.Release();

  // The kernel reads queue 1 only on a doorbell, so a second one must announce the four.
  ASSERT_TRUE(agent_->WaitForDoorbells(BusBridgePeer::kToKernel, doorbells + 2, kWaitMs))
      << "entries were left in queue 1 without a doorbell";
  EXPECT_TRUE(TestSupport::Eventually([&] { return bridge_->statistics().sent == sent + 5; }));
  EXPECT_EQ(peer_->Collect().size(), 5u);
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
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

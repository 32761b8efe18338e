// Kernel events arriving faster than the daemon can pass them on: the flood waits in the kernel's queue
// (the reader takes an entry only while the bus's supply of queue entries and the memory queue have
// room), the daemon's own events find the reserve kept for them, nothing taken in is skipped, and
// whatever a bound still turns away has a row in the statistics text.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "Platform/KernelClient/DataQueue.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"

namespace BridgeTest {
namespace {

using Platform::KernelSim::BusBridgePeer;

// The same fixture, under its concurrency name, with a small supply of queue entries.
class BridgeFloodConcurrency : public BridgeCore {
 protected:
  static constexpr std::uint32_t kLimit = 16;
  void SetUp() override {
    EventBus::SetQueueEntryLimit(kLimit);
    BridgeCore::SetUp();
  }
  void TearDown() override {
    BridgeCore::TearDown();
    EventBus::SetQueueEntryLimit(0);
  }

  // Starts the core and waits until the start's own deliveries are done and collected.
  void StartQuiet() {
    StartCore();
    bus_core_ = static_cast<EventBus::EventBus*>(bus_->busComponent());
    // Every event the bridge has written since it was made is collected and announced.
    std::uint64_t collected = 0;
    ASSERT_TRUE(TestSupport::Eventually([&] {
      collected += peer_->Collect().size();
      return bus_core_->QueuedEntries() == 0 && bridge_->eventQueueSize() == 0 &&
             bridge_->statistics().sent == collected;
    }));
    skippedBefore_ = bus_core_->SkippedDeliveries();
    sentBefore_ = bridge_->statistics().sent;
    receivedBefore_ = bridge_->statistics().received;
  }
  bool KernelQueueHoldsEntries() {
    return IODataQueuePeek(agent_->QueueMemory(BusBridgePeer::kToUserspace)) != nullptr;
  }
  std::uint64_t Skipped() const { return bus_core_->SkippedDeliveries() - skippedBefore_; }
  std::uint64_t Received() const { return bridge_->statistics().received - receivedBefore_; }
  std::uint64_t Sent() const { return bridge_->statistics().sent - sentBefore_; }

  EventBus::EventBus* bus_core_ = nullptr;
  std::uint64_t skippedBefore_ = 0, sentBefore_ = 0, receivedBefore_ = 0;
};

// File-information reports, which the bus routes back to the bridge, while the bridge passes nothing on
// (the bus's workers are held in it): the reader stops at the bus's intake mark and the rest of the flood
// stays in the kernel's queue; once the bridge moves again, every event arrives and none was skipped.
TEST_F(BridgeFloodConcurrency, AReaderFacingAFullBusLeavesTheRestInTheKernelsQueue) {
  StartQuiet();
  constexpr std::uint64_t kFlood = 200;
  std::vector<Bytes> flood;
  auto held = bridge_->holdWritesForTests();
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    flood.push_back(Event(kFileInfo, 5000 + i));
    ASSERT_EQ(peer_->Inject(flood.back()), kIOReturnSuccess);
  }
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_core_->HasRoomWaiter() || Skipped() != 0; }));
  EXPECT_TRUE(bus_core_->HasRoomWaiter()) << "the reader never waited for room";
  EXPECT_EQ(Skipped(), 0u);
  EXPECT_GE(bus_core_->QueuedEntries(), bus_core_->IntakeMark());
  EXPECT_LE(Received(), bus_core_->IntakeMark()) << "read beyond the intake mark";
  EXPECT_TRUE(KernelQueueHoldsEntries()) << "the rest of the flood should wait in the kernel's queue";

  held.unlock();
  std::vector<Bytes> arrived = peer_->CollectAtLeast(kFlood, kWaitMs);
  std::sort(arrived.begin(), arrived.end());
  std::sort(flood.begin(), flood.end());
  EXPECT_EQ(arrived, flood);
  EXPECT_EQ(Skipped(), 0u);
  EXPECT_EQ(Received(), kFlood);
  EXPECT_TRUE(NothingDropped(bridge_->drops()));
  const std::string skipped = std::to_string(EventBus::EventBus::SkippedDeliveriesOfAllBuses());
  EXPECT_NE(bridge_->informationAndStatistics().find("\n    Bus Deliveries Skipped  -              " + skipped),
            std::string::npos)
      << bridge_->informationAndStatistics();
}

// Queue 1 stands full (the kernel is not draining it): the reader stops once the memory queue reaches
// its mark, a quarter of its bound, so what it took in fits the bound and the rest of the flood waits in
// the kernel's queue; once queue 1 is drained everything arrives and nothing was dropped.
TEST_F(BridgeFloodConcurrency, AReaderFacingAFullMemoryQueueLeavesTheRestInTheKernelsQueue) {
  StartQuiet();
  constexpr std::size_t kBound = 64;
  bridge_->setEventQueueLimits(kBound, 1u << 20);
  FillQueueToKernel();
  constexpr std::uint64_t kFlood = 200;
  std::vector<Bytes> flood;
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    flood.push_back(Event(kFileInfo, 9000 + i));
    ASSERT_EQ(peer_->Inject(flood.back()), kIOReturnSuccess);
  }
  ASSERT_TRUE(TestSupport::Eventually(
      [&] { return bridge_->eventQueueSize() >= kBound / 4 && bus_core_->QueuedEntries() == 0; }));
  EXPECT_TRUE(KernelQueueHoldsEntries()) << "the reader went on reading past the memory queue's mark";
  EXPECT_LT(Received(), kFlood);
  EXPECT_EQ(bridge_->drops().queueOverflow, 0u);

  std::vector<Bytes> arrived;
  ASSERT_TRUE(TestSupport::Eventually([&] {
    for (Bytes& entry : peer_->Collect()) {
      if (entry != kQueueFiller) arrived.push_back(std::move(entry));
    }
    return arrived.size() >= kFlood || bridge_->drops().queueOverflow != 0;
  }));
  std::sort(arrived.begin(), arrived.end());
  std::sort(flood.begin(), flood.end());
  EXPECT_TRUE(arrived == flood) << arrived.size() << " of " << kFlood << " arrived";
  EXPECT_TRUE(NothingDropped(bridge_->drops()));
  EXPECT_EQ(Skipped(), 0u);
}

// A burst far larger than the bus's supply from the simulator's feeder (which waits while the kernel's
// queue is full, as a kernel refuses and counts), queue 1 drained as it fills, with the bridge behind at
// the start of the burst as on a loaded machine: every event comes back once, none skipped or dropped.
TEST_F(BridgeFloodConcurrency, ABurstLargerThanTheSupplyArrivesWhole) {
  StartQuiet();
  constexpr std::uint64_t kBurst = 2000;
  std::mutex lock;
  std::vector<Bytes> arrived;
  Platform::KernelSim::BusBridgeCollector collector(agent_, [&](const Bytes& entry) {
    std::lock_guard guard(lock);
    arrived.push_back(entry);
  });
  auto held = bridge_->holdWritesForTests();
  Platform::KernelSim::BusBridgeFeeder feeder(
      agent_,
      [](std::uint64_t i) -> std::optional<Bytes> {
        if (i >= kBurst) return std::nullopt;
        return SyntheticEvents::Make(kFileInfo, 100000 + i, {});
      },
      0);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_core_->HasRoomWaiter() || Skipped() != 0; }));
  held.unlock();
  ASSERT_TRUE(feeder.WaitUntilDone(kWaitMs)) << "the feeder never got its burst in";
  EXPECT_EQ(feeder.Refused(), 0u);
  EXPECT_TRUE(TestSupport::Eventually([&] { return collector.Collected() >= kBurst || Skipped() != 0; }));
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_core_->QueuedEntries() == 0; }));
  EXPECT_EQ(Skipped(), 0u);
  EXPECT_TRUE(NothingDropped(bridge_->drops()));
  EXPECT_EQ(bridge_->eventQueueSize(), 0u);
  std::lock_guard guard(lock);
  std::vector<Bytes> expected;
  for (std::uint64_t i = 0; i < kBurst; ++i) expected.push_back(Event(kFileInfo, 100000 + i));
  std::sort(arrived.begin(), arrived.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(arrived.size(), kBurst);
  EXPECT_TRUE(arrived == expected) << "events were lost or doubled";
}

// An answer the daemon throws (here from a thread of the test, as an actor answers from its own) while
// the kernel's reports have taken all the supply they may: it finds the reserve and reaches the kernel.
TEST_F(BridgeFloodConcurrency, AnAnswerThrownDuringAFloodOfReportsReachesTheKernel) {
  StartQuiet();
  constexpr std::uint64_t kFlood = 200;
  auto held = bridge_->holdWritesForTests();
  for (std::uint64_t i = 0; i < kFlood; ++i) ASSERT_EQ(peer_->Inject(Event(kFileInfo, 7000 + i)), kIOReturnSuccess);
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_core_->HasRoomWaiter() || Skipped() != 0; }));
  const Bytes answer = Event(kFileInfo, 999999);
  bus_->throwEvent(Typed(answer));
  EXPECT_EQ(Skipped(), 0u) << "the answer found no room";
  held.unlock();
  const std::vector<Bytes> arrived = peer_->CollectAtLeast(kFlood + 1, kWaitMs);
  EXPECT_NE(std::find(arrived.begin(), arrived.end(), answer), arrived.end()) << "the answer never reached the kernel";
  EXPECT_EQ(arrived.size(), kFlood + 1);
}

// The user column of the statistics text, row by row.
std::map<std::string, std::uint64_t> UserColumn(const std::string& text) {
  std::map<std::string, std::uint64_t> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    if (tokens.size() < 3) continue;
    std::string label;
    for (std::size_t i = 0; i + 2 < tokens.size(); ++i) label += (i != 0 ? " " : "") + tokens[i];
    rows[label] = std::stoull(tokens.back());
  }
  return rows;
}

// A flood that a bound does turn away, with every kind of entry the reader drops: the memory queue is
// tiny, and queue 1 stands full while the events the reader took in reach the bridge. Afterwards what
// was received is what was sent, what waits and the rows, exactly; and each burst of drops logs its total
// as it ends.
TEST_F(BridgeFloodConcurrency, TheStatisticsRowsAddUpAfterAFlood) {
  StartQuiet();
  bridge_->setEventQueueLimits(8, 1u << 20);
  const std::map<std::string, std::uint64_t> before = UserColumn(bridge_->informationAndStatistics());
  const BusBridge::Drops dropsBefore = bridge_->drops();

  std::uint64_t injected = 0;
  const auto inject = [&](const Bytes& entry) {
    ASSERT_EQ(peer_->Inject(entry), kIOReturnSuccess);
    ++injected;
  };
  Bytes malformed = Event(kFileInfo, 1);
  malformed.resize(malformed.size() - 3);
  auto held = bridge_->holdWritesForTests();
  for (std::uint64_t i = 0; i < 120; ++i) {
    inject(Event(kFileInfo, 3000 + i));
    if (i % 40 == 0) {
      inject(Bytes{});
      inject(malformed);
    }
    if (i == 60) inject(Bytes(65537, 0x5A));
  }
  ASSERT_TRUE(TestSupport::Eventually([&] { return bus_core_->HasRoomWaiter() || Skipped() != 0; }));
  // Queue 1 fills up (from the kernel's side here), so what the held workers bring overflows the memory
  // queue once they go on.
  const std::uint64_t fillers = FillQueueToKernel();
  held.unlock();
  ASSERT_TRUE(TestSupport::Eventually([&] { return bridge_->drops().queueOverflow > dropsBefore.queueOverflow; }));
  std::uint64_t arrived = 0;
  ASSERT_TRUE(TestSupport::Eventually([&] {
    for (const Bytes& entry : peer_->Collect()) arrived += entry == kQueueFiller ? 0 : 1;
    return !KernelQueueHoldsEntries() && bus_core_->QueuedEntries() == 0 && bridge_->eventQueueSize() == 0 &&
           Received() == injected && Sent() == arrived;
  })) << "received "
      << Received() << " of " << injected;
  EXPECT_GT(fillers, 0u);

  const std::map<std::string, std::uint64_t> after = UserColumn(bridge_->informationAndStatistics());
  std::uint64_t rows = 0;
  for (const auto& [label, value] : after) {
    if (label == "Sent" || label == "Received" || label == "Event Queue Size") continue;
    rows += value - (before.contains(label) ? before.at(label) : 0);
  }
  const std::uint64_t received = after.at("Received") - before.at("Received");
  EXPECT_EQ(received, injected);
  EXPECT_EQ(received, (after.at("Sent") - before.at("Sent")) + after.at("Event Queue Size") + rows)
      << bridge_->informationAndStatistics();
  const BusBridge::Drops drops = bridge_->drops();
  EXPECT_EQ(drops.emptyEntries - dropsBefore.emptyEntries, 3u);
  EXPECT_EQ(drops.malformed - dropsBefore.malformed, 3u);
  EXPECT_EQ(drops.tooLarge - dropsBefore.tooLarge, 1u);

  // Each burst of drops: a line as it begins, and one with its total as it ends.
  std::uint64_t begun = 0, ended = 0, total = 0;
  for (const auto& entry : log_.Entries()) {
    if (entry.text.starts_with("Event queue is full: dropping the oldest waiting events (")) ++begun;
    constexpr std::string_view kEnd = "Event queue has room again: dropped ";
    if (entry.text.starts_with(kEnd)) {
      ++ended;
      total += std::stoull(entry.text.substr(kEnd.size()));
    }
  }
  EXPECT_GE(begun, 1u);
  EXPECT_EQ(ended, begun);
  EXPECT_EQ(total, drops.queueOverflow - dropsBefore.queueOverflow);
}

}  // namespace
}  // namespace BridgeTest

// The component end to end: the kernel simulator's cloud queues on one side, the loopback test cloud
// over TLS on the other, the manual clock for every timed rule.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Morvekd/AgentInfo/AgentInfo.h"
#include "Tests/Platform/KernelClient/SimFixture.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/ProcessManualClock.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_HAS_SANITIZER_FEATURE 1
#endif
#endif
#ifndef QV_HAS_SANITIZER_FEATURE
#define QV_HAS_SANITIZER_FEATURE 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QV_HAS_SANITIZER_FEATURE
// The sanitizer runtimes' count of live heap bytes (declared here: not every compiler ships the header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace Communications;
using Platform::TicksFromSeconds;

constexpr std::uint32_t kOrdinaryType = 0x10800175;
constexpr std::uint32_t kHighPriorityType = 0x10800201;

std::unique_ptr<TestCloud::Server> StartCloudOn(std::uint16_t port, TestCloud::Script script) {
  std::string error;
  auto server =
      TestCloud::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), std::move(script), port, error);
  EXPECT_NE(server, nullptr) << error;
  return server;
}

CloudProtoEvent DownEvent(std::uint64_t txID, std::size_t size) {
  CloudProtoEvent event;
  event.txID = txID;
  event.eventType = 0x10800300;
  event.eventData.assign(size, static_cast<std::uint8_t>(txID));
  return event;
}

// Bytes the process holds on its heap now (the sanitizers' own count, which leaves out their
// quarantine of freed blocks; the C library's otherwise).
std::uint64_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QV_HAS_SANITIZER_FEATURE
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class CloudCommunicationEndToEndConcurrency : public CloudTesting::CloudFixture {
 protected:
  void TearDown() override {
    if (component_) EXPECT_TRUE(component_->stop());
    component_.reset();
    CloudFixture::TearDown();
  }

  // The component configured for 127.0.0.1:`port`, as the bus configures it.
  void MakeComponent(std::uint16_t port) {
    record_ = std::make_unique<CloudTesting::CommsRecord>(port);
    component_ = CloudCommunication::initWithContext(nullptr);
    const ConfigurationManager::ConfigReader reader = record_->Reader();
    const ConfigurationManager::ApplyingConfigurationScope applying(reader);
    component_->updateConfig(record_->Entry().record, record_->Entry().recordSize);
    ASSERT_NE(component_->context()->config(), nullptr);
  }

  // Waits (real time, bounded) until `done` holds, advancing nothing.
  template <class Predicate>
  static bool Eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The processing loop is parked on the clock: in its back-off, or connected and waiting for work.
  // Not while it connects or writes: the set-up, the wait for Established and each write are timed on
  // this clock too (a minute or two), so moving it then would fail every attempt on a machine slow
  // enough to take the test's 50 ms wait for a handshake.
  bool LoopWaitsOnTheClock() {
    switch (component_->context()->state.load()) {
      case CloudContext::State::disconnected:
        return true;
      case CloudContext::State::connected:
        return clock_.WaitForDeadlineFor(
            clock_.ContinuousTicks() + TicksFromSeconds(CloudCommunication::kProcessingDelaySeconds), 0);
      default:
        return false;
    }
  }

  // The kernel extension's notification thread outlives each test and may still stamp a log line
  // with the current clock, so the clock is the process's own.
  Platform::ManualClock& clock_ = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock scopedClock_{clock_};
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::shared_ptr<CloudCommunication> component_;
};

TEST_F(CloudCommunicationEndToEndConcurrency, TelemetryIsStoredUntilAcknowledgedAndCloudEventsReachTheKernel) {
  CloudTesting::CapturedLog log;
  constexpr std::uint64_t kEntries = 10;
  // Queue 3 holds one 24-byte entry at a time once its first entry has gone (so it can be filled).
  ASSERT_TRUE(agent_->SetQueueSize(3, 64));
  UuidBytes hardwareID;
  hardwareID.fill(0x4D);
  agent_->SetHardwareID(hardwareID);

  // The cloud is not there yet: the first attempt fails and the loop backs off 10 s, during which
  // the whole telemetry burst is stored.
  const TlsTesting::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  MakeComponent(port);
  const std::uint64_t base = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  ASSERT_TRUE(component_->start());
  ASSERT_TRUE(Eventually([&] { return component_->context()->delay.load() == 10; }));
  for (std::uint64_t i = 1; i <= kEntries; ++i) {
    const std::vector<std::uint8_t> payload(32, static_cast<std::uint8_t>(i));
    ASSERT_EQ(agent_->InjectCloudEvent(i == 7 ? kHighPriorityType : kOrdinaryType, payload), kIOReturnSuccess);
  }
  ASSERT_TRUE(Eventually([&] { return component_->fromKernelCount() == static_cast<std::int64_t>(kEntries); }));

  UuidBytes newAgentID;
  newAgentID.fill(0x5A);
  TestCloud::Script script;
  script.establishedType = 2;
  script.agentID = newAgentID;
  script.acks = TestCloud::Script::Acks::allButWithheld;
  script.withheldOnce = {base + 3};
  auto cloud = StartCloudOn(port, script);
  ASSERT_NE(cloud, nullptr);
  agent_->ClearCalls();
  // The loop must be parked in its 10 s back-off before time moves: an advance that comes first is
  // lost, and the loop's wait would then reach past the test.
  ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + TicksFromSeconds(10), 20000));
  clock_.Advance(TicksFromSeconds(10));

  // The connect message names the machine, its boot and its agent; the new agent id goes to the kernel.
  ASSERT_TRUE(
      cloud->WaitUntil([&](const TestCloud::Counters& c) { return c.events == kEntries; }, std::chrono::seconds(20)));
  const auto connects = cloud->connectMessages();
  ASSERT_EQ(connects.size(), 1u);
  AgentInfo& agent = AgentInfo::shared();
  EXPECT_EQ(connects[0].hardwareID, agent.hardwareID());
  EXPECT_EQ(connects[0].bootID, agent.bootID());
  EXPECT_EQ(connects[0].customerID, agent.customerID());
  EXPECT_EQ(agent.agentID(), newAgentID);
  const auto calls = agent_->Calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& call) {
    // The call's 32-byte record starts with the id.
    return call.selector == 2 && call.input.size() == 32 &&
           std::equal(newAgentID.begin(), newAgentID.end(), call.input.begin());
  }));

  // Transaction ids 1..N, the high-priority entry first.
  std::vector<std::uint64_t> expected = {base + 7};
  for (std::uint64_t i = 1; i <= kEntries; ++i) {
    if (i != 7) expected.push_back(base + i);
  }
  EXPECT_EQ(cloud->receivedTxIDs(), expected);

  // All but one acknowledged; past 64 s exactly that one goes out again, and then it is acknowledged.
  ASSERT_TRUE(cloud->WaitUntil([&](const TestCloud::Counters& c) { return c.acksSent == kEntries - 1; },
                               std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return component_->messageStore()->size() == 1; }));
  // The loop waits for work again (up to its 30 s pass interval) before the resend delay runs out.
  ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + TicksFromSeconds(30), 20000));
  clock_.Advance(TicksFromSeconds(65));
  ASSERT_TRUE(
      cloud->WaitUntil([&](const TestCloud::Counters& c) { return c.acksSent == kEntries; }, std::chrono::seconds(20)));
  expected.push_back(base + 3);
  EXPECT_EQ(cloud->receivedTxIDs(), expected);
  ASSERT_TRUE(Eventually([&] { return component_->messageStore()->size() == 0; }));

  // A cloud event reaches queue 3 with a doorbell and is acknowledged.
  const auto acksOf = [&] { return cloud->receivedAckTxIDs(); };
  cloud->SendEvent(DownEvent(501, 16));
  ASSERT_TRUE(agent_->WaitForDoorbells(3, 1, 20000));
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.acksReceived == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(
      agent_->DrainCloudEvents(),
      (std::vector<Platform::KernelSim::MorvekAgent::CloudEntry>{{0x10800300, std::vector<std::uint8_t>(16, 245)}}));

  // With queue 3 full the event is not written and not acknowledged; the cloud must send it again.
  cloud->SendEvent(DownEvent(502, 16));
  ASSERT_TRUE(agent_->WaitForDoorbells(3, 2, 20000));
  cloud->SendEvent(DownEvent(503, 16));
  ASSERT_TRUE(log.WaitFor("Failed to enqueue message: "));
  EXPECT_EQ(agent_->DrainCloudEvents().size(), 1u);  // 502
  cloud->SendEvent(DownEvent(504, 16));
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.acksReceived == 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(acksOf(), (std::vector<std::uint64_t>{501, 502, 504}));
  EXPECT_EQ(component_->toKernelCount(), 3);  // successful writes only
  EXPECT_EQ(component_->fromKernelCount(), static_cast<std::int64_t>(kEntries));
}

TEST_F(CloudCommunicationEndToEndConcurrency, AWrongLeafGivesNoSessionAndBacksOffTenThenTwentySeconds) {
  TestCloud::Script script;
  script.leaf = TestCloud::Script::Leaf::other;
  auto cloud = TlsTesting::StartCloud(script);
  MakeComponent(cloud->port());
  ASSERT_TRUE(component_->start());
  ASSERT_TRUE(cloud->WaitUntil([](const TestCloud::Counters& c) { return c.closed == 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return component_->context()->delay.load() == 10; }));
  // The loop waits out its back-off on the manual clock, a second at a time here: no attempt before
  // 10 s, the next one at 10 s.
  ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + TicksFromSeconds(10), 20000));
  const auto secondConnection = [](const TestCloud::Counters& c) { return c.connections == 2; };
  for (int seconds = 1; seconds < 10; ++seconds) {
    clock_.Advance(TicksFromSeconds(1));
    ASSERT_FALSE(cloud->WaitUntil(secondConnection, std::chrono::milliseconds(100))) << "after " << seconds << " s";
  }
  clock_.Advance(TicksFromSeconds(1));
  ASSERT_TRUE(cloud->WaitUntil(secondConnection, std::chrono::seconds(20)));
  ASSERT_TRUE(cloud->WaitUntil([](const TestCloud::Counters& c) { return c.closed == 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return component_->context()->delay.load() == 20; }));
  EXPECT_EQ(cloud->counters().connectMessages, 0u);
  EXPECT_EQ(component_->context()->state.load(), CloudContext::State::disconnected);
  const std::string text = component_->informationAndStatistics();
  EXPECT_NE(text.find("Failures: 2\n"), std::string::npos) << text;
}

TEST_F(CloudCommunicationEndToEndConcurrency, DroppedConnectionsLoseNoEventAndMemoryStaysBounded) {
  constexpr std::uint64_t kEvents = 10000;
  constexpr int kDrops = 20;
  auto cloud = TlsTesting::StartCloud();
  MakeComponent(cloud->port());
  const std::uint64_t base = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  ASSERT_TRUE(component_->start());
  const std::uint64_t heapBefore = LiveHeapBytes();
  std::uint64_t peakHeap = heapBefore;

  std::mt19937 random(20261212);
  std::set<std::uint64_t> dropAt;  // numbers of events received by the cloud at which it hangs up
  while (dropAt.size() < kDrops) dropAt.insert(std::uniform_int_distribution<std::uint64_t>(1, kEvents)(random));

  const std::vector<std::uint8_t> payload(100, 0xEE);
  std::uint64_t injected = 0;
  int drops = 0;
  std::uint64_t peakStore = 0;
  // A stall is no progress for the hang bound, not a total time: a loaded machine is merely slow.
  auto lastProgress = std::chrono::steady_clock::now();
  std::pair<std::uint64_t, std::uint64_t> lastSeen;  // events received, records still stored
  std::uint64_t lastEvents = 0;
  for (;;) {
    lastEvents = cloud->counters().events;
    const std::pair<std::uint64_t, std::uint64_t> seen{lastEvents, component_->messageStore()->size()};
    if (seen != lastSeen) {
      lastSeen = seen;
      lastProgress = std::chrono::steady_clock::now();
    }
    ASSERT_LT(std::chrono::steady_clock::now() - lastProgress, TestSupport::kHangBound)
        << "stalled: fromKernelCount " << component_->fromKernelCount() << " of " << injected
        << " injected, store size " << component_->messageStore()->size() << ", cloud events " << lastEvents
        << ", connections " << cloud->counters().connections << " (" << cloud->counters().connectMessages
        << " connect messages), state " << CloudContext::stateName(component_->context()->state.load()) << ", back-off "
        << component_->context()->delay.load() << " s";
    // Feed the kernel queue in bursts the reader keeps up with.
    while (injected < kEvents && injected < static_cast<std::uint64_t>(component_->fromKernelCount()) + 500) {
      ASSERT_EQ(agent_->InjectCloudEvent(kOrdinaryType, payload), kIOReturnSuccess);
      ++injected;
    }
    peakStore = std::max<std::uint64_t>(peakStore, static_cast<std::uint64_t>(component_->messageStore()->size()));
    peakHeap = std::max(peakHeap, LiveHeapBytes());
    const TestCloud::Counters counters = cloud->counters();
    if (!dropAt.empty() && counters.events >= *dropAt.begin()) {
      dropAt.erase(dropAt.begin());
      drops += cloud->DropConnections() > 0 ? 1 : 0;
    }
    std::set<std::uint64_t> received;
    for (std::uint64_t tx : cloud->receivedTxIDs()) received.insert(tx);
    if (received.size() == kEvents && component_->messageStore()->size() == 0) break;
    // While no connection is up, or nothing moves, the back-off and the resend delays run out.
    const std::uint64_t before = counters.events;
    if (!cloud->WaitUntil([&](const TestCloud::Counters& c) { return c.events > before; },
                          std::chrono::milliseconds(50)) &&
        LoopWaitsOnTheClock()) {
      clock_.Advance(TicksFromSeconds(65));
    }
  }
  std::set<std::uint64_t> received;
  for (std::uint64_t tx : cloud->receivedTxIDs()) received.insert(tx);
  EXPECT_EQ(received.size(), kEvents);
  EXPECT_EQ(*received.begin(), base + 1);
  EXPECT_EQ(*received.rbegin(), base + kEvents);
  EXPECT_GE(drops, kDrops / 2);  // a drop that finds no live connection does not count
  EXPECT_LE(peakStore, kEvents);
  // 10,000 stored events of 100 bytes are about 2 MiB with their records; the bound leaves room for
  // the connections' buffers and threads, not for a leak per event or per reconnection.
  EXPECT_LT(peakHeap - heapBefore, std::uint64_t{32} << 20) << "the heap grew by " << (peakHeap - heapBefore);
  EXPECT_LT(LiveHeapBytes(), heapBefore + (std::uint64_t{8} << 20));
}

// A cloud event larger than any packaged event is read past and dropped: not written towards the kernel,
// not acknowledged (the cloud sends it again), and the session goes on: the event after it arrives over
// the same connection, and so do the resends.
TEST_F(CloudCommunicationEndToEndConcurrency, AnOversizedCloudEventIsDroppedUnacknowledgedAndTheSessionGoesOn) {
  CloudTesting::CapturedLog log;
  auto cloud = TlsTesting::StartCloud();
  MakeComponent(cloud->port());
  ASSERT_TRUE(component_->start());
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.connectMessages == 1; }, std::chrono::seconds(20)));
  // A kernel entry read tells that both cloud queues are mapped.
  ASSERT_EQ(agent_->InjectCloudEvent(kOrdinaryType, std::vector<std::uint8_t>(8, 1)), kIOReturnSuccess);
  ASSERT_TRUE(Eventually([&] { return component_->fromKernelCount() == 1; }));
  for (std::uint64_t round = 0; round < 3; ++round) {
    cloud->SendEvent(DownEvent(700 + round, CloudProtoEvent::kMaxEventData + 1 + round * 100000));
    cloud->SendEvent(DownEvent(800 + round, 16));
    ASSERT_TRUE(cloud->WaitUntil([&](const TestCloud::Counters& c) { return c.acksReceived == round + 1; },
                                 std::chrono::seconds(20)))
        << "round " << round;
  }
  EXPECT_EQ(cloud->receivedAckTxIDs(), (std::vector<std::uint64_t>{800, 801, 802}));
  EXPECT_EQ(agent_->DrainCloudEvents().size(), 3u);
  EXPECT_EQ(component_->toKernelCount(), 3);
  EXPECT_EQ(cloud->counters().connections, 1u);
  EXPECT_TRUE(log.Contains("Dropped a message larger than allowed: tooLarge(" +
                           std::to_string(20 + CloudProtoEvent::kMaxEventData + 1 - 8) + ")"));
}

// The cloud hangs up twenty times, every other time while events flow and otherwise while nothing is
// due. Each time the component connects again at once: nothing failed to connect, so no back-off is
// waited (the clock stands still until every drop is done). Then the resend delay passes once, and
// every event has been acknowledged: each removed from the store by one acknowledgement.
TEST_F(CloudCommunicationEndToEndConcurrency, AfterEachDropTheComponentConnectsAgainAtOnce) {
  constexpr int kDrops = 20;
  constexpr std::uint64_t kPerBurst = 5;
  auto cloud = TlsTesting::StartCloud();
  MakeComponent(cloud->port());
  const std::uint64_t base = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  ASSERT_TRUE(component_->start());
  const std::vector<std::uint8_t> payload(64, 0xAB);
  std::uint64_t injected = 0;
  const auto inject = [&] {
    for (std::uint64_t i = 0; i < kPerBurst; ++i) {
      ASSERT_EQ(agent_->InjectCloudEvent(kOrdinaryType, payload), kIOReturnSuccess);
      ++injected;
    }
  };
  for (int drop = 0; drop < kDrops; ++drop) {
    SCOPED_TRACE("drop " + std::to_string(drop + 1));
    const std::uint64_t connection = static_cast<std::uint64_t>(drop) + 1;
    ASSERT_TRUE(cloud->WaitUntil([&](const TestCloud::Counters& c) { return c.connectMessages == connection; },
                                 std::chrono::seconds(60)))
        << "no new connection without the clock moving";
    const TestCloud::Counters before = cloud->counters();
    const std::uint64_t eventsBefore = before.events;
    const std::uint64_t firstOfConnection = base + injected + 1;
    // Events flow over this connection (a steady trickle, a burst at a time).
    do {
      ASSERT_NO_FATAL_FAILURE(inject());
    } while (!cloud->WaitUntil([&](const TestCloud::Counters& c) { return c.events >= eventsBefore + kPerBurst; },
                               std::chrono::milliseconds(20)));
    if (drop % 2 == 1) {
      // Nothing due: the cloud has received and acknowledged everything injected for this connection
      // (what an earlier drop cut off waits for its resend delay).
      ASSERT_TRUE(Eventually([&] {
        const auto ids = cloud->receivedTxIDs();
        const std::set<std::uint64_t> received(ids.begin(), ids.end());
        for (std::uint64_t tx = firstOfConnection; tx <= base + injected; ++tx) {
          if (!received.contains(tx)) return false;
        }
        return true;
      }));
      ASSERT_TRUE(cloud->WaitUntil(
          [&](const TestCloud::Counters& c) { return c.acksSent - before.acksSent == c.events - before.events; },
          std::chrono::seconds(20)));
    }
    ASSERT_EQ(cloud->DropConnections(), 1u);
  }
  ASSERT_TRUE(cloud->WaitUntil(
      [&](const TestCloud::Counters& c) { return c.connectMessages == static_cast<std::uint64_t>(kDrops) + 1; },
      std::chrono::seconds(60)))
      << "no new connection without the clock moving";
  EXPECT_EQ(cloud->counters().connections, static_cast<std::uint64_t>(kDrops) + 1);  // no attempt failed

  // What a drop cut off in flight goes out again once its resend delay has passed.
  ASSERT_TRUE(Eventually([&] { return component_->fromKernelCount() == static_cast<std::int64_t>(injected); }));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (component_->messageStore()->size() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << component_->messageStore()->size() << " never acknowledged";
    ASSERT_TRUE(clock_.WaitForDeadlineFor(clock_.ContinuousTicks() + TicksFromSeconds(30), 20000));
    clock_.Advance(TicksFromSeconds(65));
    Eventually([&] { return component_->messageStore()->size() == 0; }, std::chrono::seconds(2));
  }
  std::set<std::uint64_t> received;
  for (std::uint64_t tx : cloud->receivedTxIDs()) received.insert(tx);
  EXPECT_EQ(received.size(), injected);
  EXPECT_EQ(*received.begin(), base + 1);
  EXPECT_EQ(*received.rbegin(), base + injected);
  // The store counts a removal before the acknowledgement's statistics are taken: wait for those.
  std::string text;
  Eventually([&] {
    text = component_->context()->statistics()->displayString();
    return CloudTesting::SumOf(text, "Acknowledgement Sums", "Received") == injected;
  });
  EXPECT_EQ(CloudTesting::SumOf(text, "Acknowledgement Sums", "Received"), injected);
  EXPECT_EQ(CloudTesting::SumOf(text, "Event Sums", "Resend Limit"), 0u);
}

// The cloud stops reading and a pass's write waits for it: a stop ends once its short grace has passed
// (not after the write's time-out), cancelling the write, and what the write carried stays stored.
TEST_F(CloudCommunicationEndToEndConcurrency, AStopEndsWhileTheCloudHasStoppedReading) {
  TestCloud::Script script;
  script.eventsReadLimit = 1;
  script.connectionLimit = std::chrono::minutes(5);
  auto cloud = TlsTesting::StartCloud(script);
  MakeComponent(cloud->port());
  ASSERT_TRUE(component_->start());
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.connectMessages == 1; }, std::chrono::seconds(20)));
  // Large entries, many times what the connection's buffers hold, so a write waits for its time-out
  // (the clock stands still, so it waits for good).
  constexpr std::int64_t kEntries = 400;
  const std::vector<std::uint8_t> payload(60000, 0x5C);
  const std::uint64_t writeDeadline = clock_.ContinuousTicks() + TicksFromSeconds(60);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (component_->fromKernelCount() < kEntries) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << component_->fromKernelCount() << " entries read";
    if (agent_->InjectCloudEvent(kOrdinaryType, payload) != kIOReturnSuccess) std::this_thread::yield();  // full
  }
  ASSERT_TRUE(clock_.WaitForDeadlineFor(writeDeadline, 20000));
  ASSERT_EQ(cloud->counters().events, 1u);
  auto stopping = std::async(std::launch::async, [&] { return component_->stop(); });
  const bool graceWaited = clock_.WaitForDeadlineFor(
      clock_.ContinuousTicks() + TicksFromSeconds(CloudCommunication::kStopGraceSeconds), 20000);
  EXPECT_TRUE(graceWaited) << "stop waits for the write";
  if (graceWaited) clock_.Advance(TicksFromSeconds(CloudCommunication::kStopGraceSeconds));
  const bool stopped = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!stopped) clock_.Advance(TicksFromSeconds(60));  // the write's time-out ends the hung stop
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stopping.get());
  EXPECT_GT(component_->messageStore()->size(), 0)
      << component_->fromKernelCount() << " from the kernel, " << cloud->counters().events << " read by the cloud";
  EXPECT_EQ(component_->context()->state.load(), CloudContext::State::disconnected);
}

}  // namespace

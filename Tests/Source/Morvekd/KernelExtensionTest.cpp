#include "Source/Morvekd/KernelExtension/KernelExtension.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Platform/KernelClient/KernelClient.h"
#include "Source/Morvekd/KernelExtension/MappedDataQueue.h"
#include "Tests/Source/Morvekd/GatewayFixture.h"
#include "Tests/Support/HoldGate.h"
#include "Tests/Support/ProcEntries.h"

namespace {

using Platform::KernelSim::MorvekAgent;
using Type = KernelExtension::DataQueueType;

class KernelExtensionConcurrency : public GatewayTest {};

// Collects what observers receive, in order.
class Received {
 public:
  void Add(std::optional<std::string> text) {
    std::lock_guard guard(lock_);
    texts_.push_back(std::move(text));
    changed_.notify_all();
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return texts_.size() >= count; });
  }
  std::vector<std::optional<std::string>> Texts() {
    std::lock_guard guard(lock_);
    return texts_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::optional<std::string>> texts_;
};

std::size_t MappedQueues() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find("qv-dataqueue") != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(KernelExtensionConcurrency, AbsentServiceThenPublished) {
  auto absent = gateway_->configVMReady();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), KernelExtensionError::serviceNotFound());
  ASSERT_TRUE(Publish());
  auto ready = gateway_->configVMReady();
  ASSERT_TRUE(ready) << ready.error().description();
  EXPECT_TRUE(*ready);
}

TEST_F(KernelExtensionConcurrency, BooleanAnswersAreTrueOnlyForOne) {
  ASSERT_TRUE(Publish());
  for (std::uint16_t value : {0, 1, 2, 0xFFFF}) {
    SCOPED_TRACE(value);
    agent_->SetReady(value);
    agent_->SetContainment(value);
    EXPECT_EQ(gateway_->configVMReady().value(), value == 1);
    EXPECT_EQ(gateway_->containmentState().value(), value == 1);
  }
}

TEST_F(KernelExtensionConcurrency, RecordsGoOutByteForByte) {
  ASSERT_TRUE(Publish());
  const UuidBytes agentID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(gateway_->updateAgentID(agentID));
  ASSERT_TRUE(gateway_->allowTCPPort(true, 2, 443));
  ASSERT_TRUE(gateway_->disallowTCPPort(true, 2, 443));
  ASSERT_TRUE(gateway_->dataQueueDataAvailable(Type::cloudConnectionToKernel));

  std::vector<std::uint8_t> agentRecord(agentID.begin(), agentID.end());
  agentRecord.resize(32, 0);
  const std::vector<std::uint8_t> port443 = {0x01, 0x02, 0xBB, 0x01};
  const auto calls = agent_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].selector, 2u);
  EXPECT_EQ(calls[0].input, agentRecord);
  EXPECT_EQ(calls[1].selector, 9u);
  EXPECT_EQ(calls[1].input, port443);
  EXPECT_EQ(calls[2].selector, 11u);
  EXPECT_EQ(calls[2].input, port443);
  EXPECT_EQ(calls[3].input, (std::vector<std::uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(agent_->DoorbellCount(3), 1u);
}

TEST_F(KernelExtensionConcurrency, AnswersAreDecodedFromTheirRecords) {
  ASSERT_TRUE(Publish());
  const std::array<std::uint8_t, 16> hardware = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};
  agent_->SetHardwareID(hardware);
  agent_->SetBusBridgeCounters(7, 9);
  agent_->SetCommunicationsBridgeCounters(0xFFFFFFFF, 1);
  EXPECT_EQ(gateway_->getHardwareID().value(), hardware);
  EXPECT_EQ(gateway_->busBridgeStatistics().value().received, 9u);
  EXPECT_EQ(gateway_->communicationsBridgeStatistics().value().sent, 0xFFFFFFFFu);
  EXPECT_EQ(gateway_->version().value(), std::string("1.0.0") + std::string(11, '\0'));

  ASSERT_TRUE(gateway_->allowDNS());
  EXPECT_TRUE(gateway_->isDNSAllowed().value());
  EXPECT_FALSE(gateway_->isTCPPortAllowed(true, 2, 443).value());
  ASSERT_TRUE(gateway_->allowTCPPort(true, 2, 443));
  EXPECT_TRUE(gateway_->isTCPPortAllowed(true, 2, 443).value());
  EXPECT_EQ(agent_->Calls().back().selector, 10u);

  std::vector<std::uint8_t> loneSurrogate(32, 0);
  loneSurrogate[1] = 0xD8;
  agent_->SetAnswer(MorvekAgent::kVersion, loneSurrogate);
  EXPECT_EQ(gateway_->version().value(), "");
}

TEST_F(KernelExtensionConcurrency, ShortAnswersAndFailuresAreErrorsNotPartialRecords) {
  ASSERT_TRUE(Publish());
  agent_->SetHardwareID({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  agent_->SetOutputCount(MorvekAgent::kGetHardwareID, 8);
  auto hardware = gateway_->getHardwareID();
  ASSERT_FALSE(hardware);
  EXPECT_EQ(hardware.error(), KernelExtensionError::unknown(kIOReturnUnderrun));
  agent_->SetOutputCount(MorvekAgent::kConfigVMReady, 1);
  EXPECT_FALSE(gateway_->configVMReady());

  agent_->ForceReturn(MorvekAgent::kBusBridgeStatistics, kIOReturnNotPermitted);
  auto counters = gateway_->busBridgeStatistics();
  ASSERT_FALSE(counters);
  EXPECT_EQ(counters.error().description(), "unknown(kernReturn: -536870174)");
  EXPECT_EQ(KernelExtensionError::unknown(kIOReturnNotFound).description(), "unknown(kernReturn: -536870160)");
}

TEST_F(KernelExtensionConcurrency, ReopensAfterKernelSideComesBack) {
  ASSERT_TRUE(Publish());
  Received received;
  auto observerQueue = Platform::Dispatch::Queue::CreateSerial("test.observer");
  ASSERT_TRUE(gateway_->addObserver(KernelExtension::NotificationMessageType::kextMainLoaded, observerQueue,
                                    [&](std::optional<std::string> text) { received.Add(std::move(text)); }));
  Unpublish();
  // The loop reports the dead port once and stops; it does not spin on it.
  ASSERT_TRUE(log_.WaitForCount(1));
  EXPECT_EQ(log_.Entries()[0].text, "received an unexpected error from mach_msg: 0x10004009");
  EXPECT_EQ(gateway_->configVMReady().error(), KernelExtensionError::serviceNotFound());
  EXPECT_EQ(log_.Entries().size(), 1u);
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(gateway_->configVMReady().value());

  // Down and up again between two calls: the next call goes through on a new connection.
  Unpublish();
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(gateway_->configVMReady().value());
  EXPECT_EQ(simulator_->ConnectionCount(MorvekAgent::kServiceName), 1u);

  // Notifications flow on the new connection to the observers registered before.
  ASSERT_TRUE(agent_->WaitForNotificationPort(20000));
  const std::uint8_t hello[2] = {'h', 'i'};
  ASSERT_TRUE(agent_->SendNotification(0, hello));
  ASSERT_TRUE(received.WaitForCount(1));
  EXPECT_EQ(received.Texts()[0]->substr(0, 2), "hi");
}

TEST_F(KernelExtensionConcurrency, NotificationsReachObserversOfTheirType) {
  ASSERT_TRUE(Publish());
  Received received;
  auto observerQueue = Platform::Dispatch::Queue::CreateSerial("test.observer");
  ASSERT_TRUE(gateway_->addObserver(KernelExtension::NotificationMessageType::kextMainLoaded, observerQueue,
                                    [&](std::optional<std::string> text) { received.Add(std::move(text)); }));
  ASSERT_TRUE(agent_->WaitForNotificationPort(20000));
  const std::uint8_t letters[5] = {'a', 'b', 'c', 'd', 'e'};
  const std::uint8_t invalid[1] = {0xFF};
  ASSERT_TRUE(agent_->SendNotification(0, letters));
  ASSERT_TRUE(agent_->SendNotification(1, letters));  // no case: reaches nobody
  ASSERT_TRUE(agent_->SendNotification(0, invalid));
  ASSERT_TRUE(received.WaitForCount(2));
  const auto texts = received.Texts();
  ASSERT_EQ(texts.size(), 2u);
  ASSERT_TRUE(texts[0].has_value());
  EXPECT_EQ(*texts[0], std::string("abcde") + std::string(507, '\0'));
  EXPECT_FALSE(texts[1].has_value());
}

TEST_F(KernelExtensionConcurrency, ObserverIsNotRegisteredWhileServiceIsAbsent) {
  Received first, second;
  auto observerQueue = Platform::Dispatch::Queue::CreateSerial("test.observer");
  auto absent = gateway_->addObserver(KernelExtension::NotificationMessageType::kextMainLoaded, observerQueue,
                                      [&](std::optional<std::string> text) { first.Add(std::move(text)); });
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), KernelExtensionError::serviceNotFound());
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(gateway_->addObserver(KernelExtension::NotificationMessageType::kextMainLoaded, observerQueue,
                                    [&](std::optional<std::string> text) { second.Add(std::move(text)); }));
  ASSERT_TRUE(agent_->WaitForNotificationPort(20000));
  ASSERT_TRUE(agent_->SendNotification(0, {}));
  ASSERT_TRUE(second.WaitForCount(1));
  // Both blocks run on the same serial queue, in order: the first would have run before the second.
  EXPECT_TRUE(first.Texts().empty());
}

TEST_F(KernelExtensionConcurrency, FailedNotificationSetupKeepsConnectionForCalls) {
  ASSERT_TRUE(Publish());
  agent_->FailNotificationSetup(0, kIOReturnNoResources);
  auto first = gateway_->configVMReady();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), KernelExtensionError::unknown(kIOReturnNoResources));
  EXPECT_TRUE(gateway_->configVMReady().value());
  EXPECT_TRUE(gateway_->containmentState().has_value());
  EXPECT_EQ(simulator_->ConnectionCount(MorvekAgent::kServiceName), 1u);
  EXPECT_FALSE(agent_->HasNotificationPort());
}

TEST_F(KernelExtensionConcurrency, ConnectedQueueIsSharedAndSignalled) {
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(agent_->SetQueueSize(4, 1024));
  auto connection = gateway_->connectDataQueue(Type::cloudConnectionToUserspace);
  ASSERT_TRUE(connection) << connection.error().description();
  EXPECT_NE(connection->address, 0u);
  EXPECT_EQ(connection->size, 1024u + DATA_QUEUE_MEMORY_HEADER_SIZE);
  ASSERT_TRUE(agent_->HasQueuePort(4));
  const std::uint8_t entry[6] = {0x75, 0x01, 0x80, 0x10, 'x', 'y'};
  ASSERT_EQ(agent_->InjectEntry(4, entry), kIOReturnSuccess);
  struct {
    mach_msg_header_t header;
    mach_msg_trailer_t trailer;
  } wake{};
  ASSERT_EQ(mach_msg(&wake.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof wake, connection->dataPort, 10000, 0),
            KERN_SUCCESS);
  std::uint8_t out[65536];
  std::uint32_t size = sizeof out;
  ASSERT_EQ(IODataQueueDequeue(reinterpret_cast<IODataQueueMemory*>(connection->address), out, &size),
            kIOReturnSuccess);
  EXPECT_EQ(size, sizeof entry);
  mach_port_deallocate(mach_task_self(), connection->dataPort);
}

TEST_F(KernelExtensionConcurrency, RefusedMappingOrPortLeavesNothingMapped) {
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(gateway_->configVMReady());
  const std::size_t before = MappedQueues();
  agent_->RefuseMapping(2, kIOReturnUnsupported);
  auto refused = gateway_->connectDataQueue(Type::busBridgeToUserspace);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KernelExtensionError::unknown(kIOReturnUnsupported));
  EXPECT_EQ(MappedQueues(), before);

  agent_->FailNotificationSetup(3, kIOReturnNoResources);
  auto unregistered = gateway_->connectDataQueue(Type::cloudConnectionToKernel);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error(), KernelExtensionError::unknown(kIOReturnNoResources));
  EXPECT_EQ(MappedQueues(), before);
  EXPECT_FALSE(agent_->HasQueuePort(3));
}

// A receive error that repeats at once is logged and followed by a growing pause, not a busy loop.
TEST_F(KernelExtensionConcurrency, ReceiveErrorsBackOff) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  ASSERT_TRUE(Publish());
  ASSERT_TRUE(gateway_->configVMReady());
  ASSERT_TRUE(agent_->WaitForNotificationPort(20000));
  const std::vector<std::uint8_t> oversized(600, 0);
  ASSERT_TRUE(agent_->SendRawNotification(oversized));
  ASSERT_TRUE(agent_->SendRawNotification(oversized));
  ASSERT_TRUE(log_.WaitForCount(1));
  clock.WaitForWaiters(1);  // the loop pauses before its next receive
  EXPECT_EQ(log_.Entries().size(), 1u);
  EXPECT_EQ(log_.Entries()[0].text, "received an unexpected error from mach_msg: 0x10004004");
  EXPECT_EQ(log_.Entries()[0].function, "listenForNotifications()");
  clock.Advance(Platform::TicksFromMilliseconds(KernelExtension::kFirstBackoffMs));
  ASSERT_TRUE(log_.WaitForCount(2));
  clock.WaitForWaiters(1);
  gateway_.reset();  // ends the loop before the clock goes away
}

TEST(KernelExtensionDeathTest, CallOnAgentQueueStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto gateway = KernelExtension::makeInstance();
        gateway->agentQueue()->Sync([&] { (void)gateway->configVMReady(); });
      },
      "would deadlock");
}

// The daemon reconnects for weeks: a thousand times the kernel side goes away and comes back, and the
// queues held across it are established anew, the new mapping replacing the old. Nothing accumulates:
// mappings (and the memory behind them), names and descriptors stay flat.
TEST_F(KernelExtensionConcurrency, AThousandReconnectionsLeaveNothingBehind) {
  ASSERT_TRUE(Publish());
  const Type types[] = {Type::cloudConnectionToKernel, Type::cloudConnectionToUserspace};
  MappedDataQueue held[2];
  struct Snapshot {
    std::size_t mappings, mapped, names, descriptors;
  };
  auto reconnect = [&]() -> Snapshot {
    Unpublish();
    EXPECT_TRUE(Publish());
    for (int i = 0; i < 2; ++i) {
      auto queue = MappedDataQueue::connect(*gateway_, types[i]);
      EXPECT_TRUE(queue) << queue.error().description();
      if (queue) held[i] = std::move(*queue);  // gives back the mapping made before the reconnection
    }
    return {Platform::KernelClient::LiveMappingCount(), MappedQueues(), Platform::KernelClient::LiveNameCount(),
            Testing::CountProcEntries("/proc/self/fd")};
  };
  const Snapshot first = reconnect();
  EXPECT_TRUE(held[0] && held[1]);
  for (int i = 1; i < 1000 && !HasFailure(); ++i) reconnect();
  const Snapshot last = reconnect();
  EXPECT_EQ(last.mappings, first.mappings);
  EXPECT_EQ(last.mapped, first.mapped);
  EXPECT_EQ(last.names, first.names);
  // The notification loop of a dropped connection closes its port's descriptor on its own thread once
  // its receive returns, which a loaded machine may not have run yet when the count is taken: allow it
  // that long (a leak of one per reconnection would stay a thousand above).
  std::size_t descriptors = last.descriptors;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (descriptors > first.descriptors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    descriptors = Testing::CountProcEntries("/proc/self/fd");
  }
  EXPECT_LE(descriptors, first.descriptors);
}

// A kernel side whose opens and calls pass through gates, so a test can make it hold them.
class HoldingAgent : public MorvekAgent {
 public:
  kern_return_t Open(Platform::KernelSim::ConnectionId connection, std::uint32_t type) override {
    openGate.Pass();
    return MorvekAgent::Open(connection, type);
  }
  kern_return_t Call(Platform::KernelSim::ConnectionId connection, std::uint32_t selector,
                     std::span<const std::uint64_t> scalarsIn, std::span<const std::uint8_t> structIn,
                     std::uint32_t scalarOutCapacity, std::uint32_t structOutCapacity,
                     std::vector<std::uint64_t>& scalarsOut, std::vector<std::uint8_t>& structOut) override {
    gate.Pass();
    return MorvekAgent::Call(connection, selector, scalarsIn, structIn, scalarOutCapacity, structOutCapacity,
                             scalarsOut, structOut);
  }
  HoldGate gate;
  HoldGate openGate;
};

class KernelExtensionStopConcurrency : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    agent_ = holding_;
  }
  void TearDown() override {
    holding_->gate.Release();
    holding_->openGate.Release();
    GatewayTest::TearDown();
  }
  // Begins the grace of the stop on `clock` and waits until it is counted.
  void StartTheGrace(Platform::ManualClock& clock) {
    gateway_->stopWaitingAfter(kGrace);
    ASSERT_TRUE(clock.WaitForDeadlineFor(clock.ContinuousTicks() + kGrace, 60'000)) << "no grace is counted";
  }
  // Ends the grace while the kernel side holds `inFlight`: the operation is cut short with `code`, and
  // a later call fails at once.
  template <class Value>
  void ExpectGivenUpAfterTheGrace(Platform::ManualClock& clock, std::future<KernelExtension::Result<Value>> inFlight,
                                  kern_return_t code) {
    clock.Advance(kGrace);
    const auto cut = inFlight.get();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), KernelExtensionError::unknown(code)) << "not cut short: " << cut.error().description();
    const auto later = gateway_->version();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), KernelExtensionError::unknown(kIOReturnNotResponding));
  }
  const std::uint64_t kGrace = Platform::TicksFromSeconds(1);
  std::shared_ptr<HoldingAgent> holding_ = std::make_shared<HoldingAgent>();
};

// Once the process stops, the kernel side still answers for the grace; after it, the call it holds is
// cut short and a later call fails at once without reaching it, so a kernel that stopped answering
// holds up no stop.
TEST_F(KernelExtensionStopConcurrency, AfterTheGraceCallsToAKernelThatHoldsThemAreGivenUp) {
  ASSERT_TRUE(Publish());
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  ASSERT_TRUE(gateway_->configVMReady());
  ASSERT_NO_FATAL_FAILURE(StartTheGrace(clock));
  EXPECT_TRUE(gateway_->version()) << "a call within the grace was not answered";

  holding_->gate.Hold();
  const int entered = holding_->gate.Entered();
  auto inFlight = std::async(std::launch::async, [&] { return gateway_->containmentState(); });
  ASSERT_TRUE(holding_->gate.WaitUntilEntered(entered + 1));
  ASSERT_NO_FATAL_FAILURE(ExpectGivenUpAfterTheGrace(clock, std::move(inFlight), MACH_RCV_PORT_DIED));
  EXPECT_EQ(holding_->gate.Entered(), entered + 1) << "a call after the grace reached the kernel side";
}

// A connection still being opened when the grace ends is given up on too: the open the kernel side
// holds is cut short (aborted, not left to its reply time-out), and the next call does not open anew.
TEST_F(KernelExtensionStopConcurrency, AfterTheGraceAnOpenTheKernelHoldsIsGivenUp) {
  ASSERT_TRUE(Publish());
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  ASSERT_NO_FATAL_FAILURE(StartTheGrace(clock));

  holding_->openGate.Hold();
  auto opening = std::async(std::launch::async, [&] { return gateway_->version(); });
  ASSERT_TRUE(holding_->openGate.WaitUntilEntered(1));
  ASSERT_NO_FATAL_FAILURE(ExpectGivenUpAfterTheGrace(clock, std::move(opening), kIOReturnAborted));
  EXPECT_EQ(holding_->openGate.Entered(), 1) << "a call after the grace opened the connection anew";
}

// A connection that sat idle through the grace is ended with it, and the notification port goes with
// the connection: that is the stop the process asked for, not an error of the kernel side to log.
TEST_F(KernelExtensionStopConcurrency, AnIdleConnectionEndedAfterTheGraceLogsNoError) {
  ASSERT_TRUE(Publish());
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  const std::size_t closed = Platform::KernelClient::LiveNameCount();
  ASSERT_TRUE(gateway_->configVMReady());
  ASSERT_GT(Platform::KernelClient::LiveNameCount(), closed);
  ASSERT_NO_FATAL_FAILURE(StartTheGrace(clock));
  clock.Advance(kGrace);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Platform::KernelClient::LiveNameCount() > closed && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  ASSERT_EQ(Platform::KernelClient::LiveNameCount(), closed) << "the connection was not ended";
  for (const auto& entry : log_.Entries()) {
    EXPECT_NE(entry.level, GatewayLog::Level::error) << entry.function << ": " << entry.text;
  }
}

}  // namespace

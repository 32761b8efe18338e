// The cloud communication component with a session the test controls: the verdict on each record a
// pass hands out, and start and stop.

#include <gtest/gtest.h>

#include <future>
#include <span>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/KernelClient/SimFixture.h"
#include "Tests/Source/Communications/CloudCommunication/FakeSession.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

using namespace Communications;
using CloudTesting::FakeSession;
using Platform::Tls::PosixError;

CloudProtoEvent Event(std::uint64_t txID) {
  CloudProtoEvent event;
  event.txID = txID;
  event.eventType = 0x10800175;
  event.eventData = {1, 2, 3};
  return event;
}

CloudProtoEventAck Ack(std::uint64_t txID) {
  CloudProtoEventAck ack;
  ack.txID = txID;
  return ack;
}

using CloudTesting::SumOf;

std::shared_ptr<CloudCommunication> Component(std::shared_ptr<FakeSession> session = nullptr) {
  CloudCommunication::Parts parts;
  parts.makeSession = [session](const std::shared_ptr<CloudContext>& context) -> std::shared_ptr<CloudSession> {
    if (session) session->Attach(context);
    return session;
  };
  parts.updateAgentID = [](const UuidBytes&) -> std::expected<void, std::string> { return {}; };
  return CloudCommunication::initWithContext(nullptr, parts);
}

TEST(CloudCommunicationVerdict, TheExecutionBlockDecidesByCountsKindAndSendOutcome) {
  const CloudSessionError reset = PosixError(Platform::Tls::kPosixConnectionReset, "reset");
  const CloudSessionError platformTimeout = Platform::Tls::TimedOutError();
  const CloudSessionError ownTimeout = CloudSessionStreamTaskError::timedout();
  struct Row {
    const char* name;
    std::shared_ptr<CloudProtoMessage> message;
    std::uint64_t retryCount, errorCount;
    std::optional<CloudSessionError> sendFails;
    RecordAction action;
    bool sent;
    std::optional<CloudSessionError> passError;
    std::uint64_t sendTimeouts;  // the context's count after the verdict, from 3 before it
  } rows[] = {
      {"event, first send", std::make_shared<CloudProtoEvent>(Event(1)), 0, 0, {}, RecordAction::keep, true, {}, 0},
      {"event, resend", std::make_shared<CloudProtoEvent>(Event(1)), 4, 2, {}, RecordAction::keep, true, {}, 0},
      {"event at the retry limit",
       std::make_shared<CloudProtoEvent>(Event(1)),
       10,
       0,
       {},
       RecordAction::keep,
       true,
       {},
       0},
      {"event past the retry limit",
       std::make_shared<CloudProtoEvent>(Event(1)),
       11,
       0,
       {},
       RecordAction::remove,
       false,
       {},
       3},
      {"event at the error limit",
       std::make_shared<CloudProtoEvent>(Event(1)),
       0,
       5,
       {},
       RecordAction::keep,
       true,
       {},
       0},
      {"event past the error limit",
       std::make_shared<CloudProtoEvent>(Event(1)),
       0,
       6,
       {},
       RecordAction::remove,
       false,
       {},
       3},
      {"acknowledgement sent",
       std::make_shared<CloudProtoEventAck>(Ack(7)),
       0,
       0,
       {},
       RecordAction::remove,
       true,
       {},
       0},
      {"acknowledgement resent",
       std::make_shared<CloudProtoEventAck>(Ack(7)),
       1,
       0,
       {},
       RecordAction::remove,
       true,
       {},
       0},
      {"acknowledgement past the retry limit",
       std::make_shared<CloudProtoEventAck>(Ack(7)),
       11,
       0,
       {},
       RecordAction::remove,
       false,
       {},
       3},
      {"platform time-out",
       std::make_shared<CloudProtoEvent>(Event(1)),
       0,
       0,
       platformTimeout,
       RecordAction::keepOnError,
       true,
       {},
       4},
      {"own write time-out",
       std::make_shared<CloudProtoEvent>(Event(1)),
       0,
       0,
       ownTimeout,
       RecordAction::keepOnError,
       true,
       {},
       4},
      {"connection reset", std::make_shared<CloudProtoEvent>(Event(1)), 0, 0, reset, RecordAction::keepOnError, true,
       reset, 3},
      {"unexpected message", std::make_shared<CloudProtoConnectV2>(), 0, 0, {}, RecordAction::keep, true, {}, 0},
  };
  auto component = Component();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSession session;
    if (row.sendFails) session.sendOutcomes.push_back(std::unexpected(*row.sendFails));
    component->context()->sendTimeoutCount = 3;
    std::optional<CloudSessionError> passError;
    EXPECT_EQ(component->execute(session, *row.message, row.retryCount, row.errorCount, passError), row.action);
    EXPECT_EQ(session.sent.size(), row.sent ? 1u : 0u);
    EXPECT_EQ(passError, row.passError);
    EXPECT_EQ(component->context()->sendTimeoutCount.load(), row.sendTimeouts);
  }
  CloudCommunication::clearShared();
}

TEST(CloudCommunicationVerdict, ALaterSendErrorReplacesAnEarlierOne) {
  auto component = Component();
  FakeSession session;
  const CloudSessionError first = PosixError(Platform::Tls::kPosixConnectionReset, "reset");
  const CloudSessionError second = PosixError(Platform::Tls::kPosixBrokenPipe, "pipe");
  session.sendOutcomes = {std::unexpected(first), std::unexpected(second)};
  std::optional<CloudSessionError> passError;
  component->execute(session, Event(1), 0, 0, passError);
  component->execute(session, Event(2), 0, 0, passError);
  EXPECT_EQ(passError, second);
  CloudCommunication::clearShared();
}

// A session that writes a batch as one write: all of it or none.
class WholeBatchSession : public FakeSession {
 public:
  SendAllResult sendAll(std::span<const CloudProtoMessage* const> messages) override {
    batches.push_back(messages.size());
    if (failure) return {0, *failure};
    return {messages.size(), std::nullopt};
  }
  std::optional<CloudSessionError> failure;
  std::vector<std::size_t> batches;
};

MessageRecord Record(std::shared_ptr<const CloudProtoMessage> message, std::uint64_t retryCount,
                     std::uint64_t errorCount = 0) {
  MessageRecord record;
  record.message = std::move(message);
  record.retryCount = retryCount;
  record.errorCount = errorCount;
  return record;
}

// A pass's batch gets, record by record, the verdict execute gives, with one write for every message
// sent; the first record whose message was not written gets the error's verdict and ends the batch.
TEST(CloudCommunicationVerdict, ABatchIsWrittenOnceAndJudgedRecordByRecord) {
  const CloudSessionError reset = PosixError(Platform::Tls::kPosixConnectionReset, "reset");
  const std::vector<MessageRecord> records = {
      Record(std::make_shared<CloudProtoEvent>(Event(1)), 11),    // past the retry limit: dropped unsent
      Record(std::make_shared<CloudProtoEvent>(Event(2)), 0),     // first send
      Record(std::make_shared<CloudProtoEventAck>(Ack(9)), 0),    // acknowledgement: sent once
      Record(std::make_shared<CloudProtoEvent>(Event(3)), 2, 6),  // past the error limit: dropped unsent
      Record(std::make_shared<CloudProtoEvent>(Event(4)), 3),     // resend
  };
  std::vector<const MessageRecord*> batch;
  for (const MessageRecord& record : records) batch.push_back(&record);
  auto component = Component();
  struct Row {
    const char* name;
    bool wholeBatch;
    std::optional<CloudSessionError> failure;  // the whole batch's, or the second send's one by one
    std::vector<RecordAction> verdicts;
    std::optional<CloudSessionError> passError;
    std::uint64_t sendTimeouts;  // from 3 before the batch
  } rows[] = {
      {"one write, written",
       true,
       {},
       {RecordAction::remove, RecordAction::keep, RecordAction::remove, RecordAction::remove, RecordAction::keep},
       {},
       0},
      {"one write, reset", true, reset, {RecordAction::remove, RecordAction::keepOnError}, reset, 3},
      {"one write, timed out",
       true,
       Platform::Tls::TimedOutError(),
       {RecordAction::remove, RecordAction::keepOnError},
       {},
       4},
      {"one send each, the second reset",
       false,
       reset,
       {RecordAction::remove, RecordAction::keep, RecordAction::keepOnError},
       reset,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    component->context()->sendTimeoutCount = 3;
    std::vector<RecordAction> verdicts;
    std::optional<CloudSessionError> passError;
    if (row.wholeBatch) {
      WholeBatchSession session;
      session.failure = row.failure;
      component->executeBatch(session, batch, verdicts, passError);
      EXPECT_EQ(session.batches, std::vector<std::size_t>{3});
    } else {
      FakeSession session;
      session.sendOutcomes = {{}, std::unexpected(*row.failure)};
      component->executeBatch(session, batch, verdicts, passError);
      EXPECT_EQ(session.sent.size(), 2u);
    }
    EXPECT_EQ(verdicts, row.verdicts);
    EXPECT_EQ(passError, row.passError);
    EXPECT_EQ(component->context()->sendTimeoutCount.load(), row.sendTimeouts);
  }
  CloudCommunication::clearShared();
}

// A pass counts what it wrote in the statistics once, at its end, with the counts each message would
// have made: first sends per event type, resends, acknowledgements; a record over a limit is counted as
// dropped, and a record whose message was not written counts nothing.
TEST(CloudCommunicationVerdict, APassCountsWhatItWroteInTheStatistics) {
  constexpr std::uint32_t kCreateProcess = 0x10000001;     // "CreateProcessMac"
  constexpr std::uint32_t kTerminateProcess = 0x10000002;  // "TerminateProcessMac"
  auto event = [](std::uint64_t txID, std::uint32_t type) {
    auto message = std::make_shared<CloudProtoEvent>(Event(txID));
    message->eventType = type;
    return message;
  };
  const std::vector<MessageRecord> records = {
      Record(event(1, kCreateProcess), 0),
      Record(event(2, kTerminateProcess), 0),
      Record(event(3, kCreateProcess), 0),
      Record(event(4, kCreateProcess), 2),
      Record(std::make_shared<CloudProtoEventAck>(Ack(8)), 0),
      Record(std::make_shared<CloudProtoEventAck>(Ack(9)), 1),
      Record(event(5, kCreateProcess), 11),  // past the retry limit: dropped unsent
  };
  std::vector<const MessageRecord*> batch;
  for (const MessageRecord& record : records) batch.push_back(&record);
  auto component = Component();
  std::vector<RecordAction> verdicts;
  std::optional<CloudSessionError> passError;
  WholeBatchSession written;
  component->executeBatch(written, batch, verdicts, passError);
  ASSERT_EQ(verdicts.size(), records.size());
  WholeBatchSession failing;  // counts nothing
  failing.failure = PosixError(Platform::Tls::kPosixConnectionReset, "reset");
  verdicts.clear();
  component->executeBatch(failing, batch, verdicts, passError);
  const std::string text = component->context()->statistics()->displayString();
  EXPECT_EQ(SumOf(text, "Event Sums", "Sent"), 3u);
  EXPECT_EQ(SumOf(text, "Event Sums", "Resent"), 1u);
  EXPECT_EQ(SumOf(text, "Event Sums", "Resend Limit"), 1u);  // the failed write ended the second batch before it
  EXPECT_EQ(SumOf(text, "Events Sent", "CreateProcessMac"), 2u);
  EXPECT_EQ(SumOf(text, "Events Sent", "TerminateProcessMac"), 1u);
  EXPECT_EQ(SumOf(text, "Acknowledgement Sums", "Sent"), 1u);
  EXPECT_EQ(SumOf(text, "Acknowledgement Sums", "Resent"), 1u);
  CloudCommunication::clearShared();
}

// Kernel telemetry of the largest size with no cloud to acknowledge it: the store holds what its bound
// in bytes allows and every entry after is refused and shown in the "Overflow" row of the event sums.
TEST(CloudCommunicationKernelPath, TelemetryPastTheStoresBoundInBytesIsCountedAsOverflow) {
  auto component = Component();
  constexpr std::uint64_t kEntries = 400;
  const Bytes largest(65536 - 4, 0x11);  // a whole kernel entry: the event type and this payload
  for (std::uint64_t i = 0; i < kEntries; ++i) component->processKernelMessage(0x10800175, largest);
  const auto fit =
      static_cast<std::uint64_t>(MessageStore::kDefaultMaxBytes) / (largest.size() + MessageStore::kRecordBytes);
  EXPECT_EQ(component->messageStore()->refusedCount(), kEntries - fit);
  EXPECT_LE(component->messageStore()->heldBytes(), MessageStore::kDefaultMaxBytes);
  const std::string text = component->context()->statistics()->displayString();
  EXPECT_EQ(SumOf(text, "Event Sums", "Overflow"), kEntries - fit);
  CloudCommunication::clearShared();
}

TEST(CloudCommunicationBridgeTable, CellsAreNineWideAndJoinedBySixBlanks) {
  EXPECT_EQ(CommunicationsBridgeTable(std::pair<std::uint32_t, std::uint32_t>{12, 4000000000u}, 7, 1234567890123),
            "Communications Bridge       kernel         user     \n"
            "    Sent                    12             7        \n"
            "    Received                400000000      123456789\n");
  EXPECT_EQ(CommunicationsBridgeTable(std::nullopt, 1, 2), "Failed to get communications statistics\n");
}

TEST(CloudCommunicationConfiguration, ReplacesTheConfigurationAndSizesTheStoreFromTheLogSize) {
  struct Row {
    const char* name;
    std::uint32_t logSize;
    std::int64_t capacity;
  } rows[] = {
      {"log size not set", 0, 20000},
      {"three units", 3, 3 * 2048},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto component = Component();
    CloudTesting::CommsRecord record(4443, true, row.logSize);
    const ConfigurationManager::ConfigReader reader = record.Reader();
    {
      const ConfigurationManager::ApplyingConfigurationScope applying(reader);
      component->updateConfig(record.Entry().record, record.Entry().recordSize);
    }
    ASSERT_NE(component->context()->config(), nullptr);
    EXPECT_EQ(component->context()->config()->terminalServerPort(), 4443);
    EXPECT_EQ(component->messageStore()->maxCapacity(), row.capacity);
  }
  // Outside a configuration being applied the record's links cannot be bounded: nothing is read.
  CloudTesting::CapturedLog log;
  auto component = Component();
  CloudTesting::CommsRecord record(4443);
  component->updateConfig(record.Entry().record, record.Entry().recordSize);
  EXPECT_EQ(component->context()->config(), nullptr);
  EXPECT_TRUE(log.Contains("Failed to read the communications configuration"));
  CloudCommunication::clearShared();
}

// The configuration's set-up logs its failure under the operation's name, not the C++ signature.
TEST(CloudCommunicationConfiguration, AnUnreadableConfigurationIsLoggedUnderTheOperationsName) {
  ScopedLogRecording log;
  auto component = Component();
  CloudTesting::CommsRecord record(4443);
  component->updateConfig(record.Entry().record, record.Entry().recordSize);  // no configuration being applied
  QVMLogging::flush();
  std::vector<std::pair<std::string, std::string>> named;
  for (const QVMLogMessage& message : log.logger->Records()) {
    named.emplace_back(message.message(), message.function().value_or(""));
  }
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                       {"Failed to read the communications configuration", "updateConfig(_:size:)"}}));
  CloudCommunication::clearShared();
}

using CloudCommunicationConcurrency = CloudTesting::CloudFixture;

// Starts and stops pair up: a second start (the next configuration's bus during a reload) is given back
// by one stop and leaves the component running; the last stop stops it.
TEST_F(CloudCommunicationConcurrency, StartsAndStopsPairUpAndAStopWithoutAStartDoesNothing) {
  auto session = std::make_shared<FakeSession>();
  auto component = Component(session);
  EXPECT_TRUE(component->stop());  // never started: nothing to do
  EXPECT_TRUE(component->start());
  EXPECT_TRUE(component->start());
  EXPECT_TRUE(component->started());
  EXPECT_TRUE(component->stop());
  EXPECT_TRUE(component->started());
  ASSERT_TRUE(session->connected.Await().has_value());
  EXPECT_FALSE(session->taskError().has_value());  // its session is still up
  EXPECT_TRUE(component->stop());
  EXPECT_FALSE(component->started());
  EXPECT_TRUE(component->stop());
  // Started again at once, it runs a loop of its own (the first one has ended), and stops again.
  EXPECT_TRUE(component->start());
  EXPECT_TRUE(component->stop());
}

TEST_F(CloudCommunicationConcurrency, AStopWhileConnectedRunsOneLastPassBeforeEndingTheSession) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock scopedClock(clock);
  auto session = std::make_shared<FakeSession>();
  auto component = Component(session);
  ASSERT_TRUE(component->start());
  ASSERT_TRUE(session->connected.Await().has_value());
  // A kernel entry wakes the loop, which sends it; then the loop waits for more (30 s, never passed
  // here), beside the statistics' purge timer.
  const std::uint64_t first = MessageStore::lastTransactionID().get() + 1;
  component->processKernelMessage(0x10800175, {8});
  ASSERT_TRUE(clock.WaitForWaitersFor(2, 20000));
  while (session->SentTxIDs().empty()) std::this_thread::yield();
  ASSERT_TRUE(clock.WaitForWaitersFor(2, 20000));
  // Stored without waking the loop: only the pass that stop's wake-up brings sends it.
  ASSERT_TRUE(component->messageStore()->addEvent(0x10800175, {9}, false).has_value());
  EXPECT_TRUE(component->stop());
  EXPECT_EQ(session->SentTxIDs(), (std::vector<std::uint64_t>{first, first + 1}));
  EXPECT_TRUE(session->taskError().has_value());  // cancelled at the loop's end
  EXPECT_EQ(component->context()->state.load(), CloudContext::State::disconnected);
  component.reset();
  CloudCommunication::clearShared();
}

// The acknowledgements of one read reach the store together, and before the receive chain waits for
// the next message: a read of acknowledgements followed by nothing still removes their events, and
// each is counted once (received, or ignored when no event had its id). A read longer than one block of
// the receive queue takes goes on in the next block the same way.
TEST_F(CloudCommunicationConcurrency, AcknowledgementsOfOneReadReachTheStoreBeforeTheChainWaitsAgain) {
  struct Row {
    const char* name;
    std::size_t events;
    std::size_t unknownAt;  // where an id no event has comes in the read
  };
  constexpr std::size_t kLong = 2 * CloudCommunication::kReceiveBurstLimit + 3;
  for (const Row& row : {Row{"short read", 4, 2}, Row{"read longer than a block", kLong, kLong / 2}}) {
    SCOPED_TRACE(row.name);
    auto session = std::make_shared<FakeSession>();
    auto component = Component(session);
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < row.events; ++i) {
      ASSERT_TRUE(component->messageStore()->addEvent(0x10800175, {1}, false).has_value());
      ids.push_back(static_cast<std::uint64_t>(MessageStore::lastTransactionID().get()));
    }
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(row.unknownAt), std::uint64_t{999999999});
    ASSERT_TRUE(component->start());
    ASSERT_TRUE(session->connected.Await().has_value());
    std::vector<MessagePtr> read;
    for (const std::uint64_t id : ids) read.push_back(std::make_unique<CloudProtoEventAck>(Ack(id)));
    ASSERT_TRUE(session->Deliver(std::move(read)));
    // The chain asks for the message after the read, which never comes: the store must be empty all the same.
    ASSERT_TRUE(session->AwaitReceives(ids.size() + 1));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      // Waits for the store's queue, so for the completion that counts what the last operation removed
      // (the size is set before it runs).
      component->messageStore()->process(0, [](auto&&...) { return RecordAction::keep; });
    } while (component->messageStore()->size() != 0 && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(component->messageStore()->size(), 0);
    const std::string text = component->context()->statistics()->displayString();
    EXPECT_EQ(SumOf(text, "Acknowledgement Sums", "Received"), row.events);
    EXPECT_EQ(SumOf(text, "Acknowledgement Sums", "Ignored"), 1u);
    EXPECT_TRUE(component->stop());
    component.reset();
    CloudCommunication::clearShared();
  }
}

// Makes a new session for every connection the component makes, prepared by the test, and keeps them.
class FakeSessions {
 public:
  std::function<void(FakeSession&, std::size_t index)> prepare;

  std::shared_ptr<CloudCommunication> Component() {
    CloudCommunication::Parts parts;
    parts.makeSession = [this](const std::shared_ptr<CloudContext>& context) -> std::shared_ptr<CloudSession> {
      auto session = std::make_shared<FakeSession>();
      session->Attach(context);
      std::lock_guard lock(lock_);
      if (prepare) prepare(*session, made_.size());
      made_.push_back(session);
      changed_.notify_all();
      return session;
    };
    parts.updateAgentID = [](const UuidBytes&) -> std::expected<void, std::string> { return {}; };
    return CloudCommunication::initWithContext(nullptr, parts);
  }
  // The `index`th session (from 0) once it has connected; none when it was not made within 20 s.
  std::shared_ptr<FakeSession> Connected(std::size_t index) {
    std::shared_ptr<FakeSession> session;
    {
      std::unique_lock lock(lock_);
      if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return made_.size() > index; })) return nullptr;
      session = made_[index];
    }
    return session->connected.Await().has_value() ? session : nullptr;
  }
  std::size_t Made() {
    std::lock_guard lock(lock_);
    return made_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeSession>> made_;
};

// Waits (real time, bounded) until `done` holds.
template <class Predicate>
bool Eventually(Predicate done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The component over sessions the test prepares, on the process's manual clock, which moves only when
// a test moves it: every wait of a back-off or a grace holds until then.
class CloudCommunicationReconnectConcurrency : public CloudTesting::CloudFixture {
 protected:
  void TearDown() override {
    if (component_) EXPECT_TRUE(component_->stop());
    component_.reset();
    CloudFixture::TearDown();
  }
  // Starts the component; its first session once connected (none when it was not).
  std::shared_ptr<FakeSession> Start() {
    component_ = sessions_.Component();
    EXPECT_TRUE(component_->start());
    return sessions_.Connected(0);
  }

  Platform::ManualClock& clock_ = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock scopedClock_{clock_};
  FakeSessions sessions_;
  std::shared_ptr<CloudCommunication> component_;
};

// The loop ends a session whose send failed and connects again before that session's receive chain
// wakes: the chain's late clean-up must leave the new session's state and back-off alone, and the loop
// must go on sending what is stored at once.
TEST_F(CloudCommunicationReconnectConcurrency, ALateCleanUpOfAReplacedSessionLeavesTheNewOneConnected) {
  sessions_.prepare = [](FakeSession& session, std::size_t index) {
    if (index != 0) return;
    session.sendOutcomes.push_back(std::unexpected(PosixError(Platform::Tls::kPosixConnectionReset, "reset")));
    session.HoldBackCancellation();
  };
  auto first = Start();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->AwaitReceives(1));
  component_->processKernelMessage(0x10800175, {1});  // its send fails: the loop connects again
  auto second = sessions_.Connected(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Cancels(), 1);
  first->ReleaseCancelledReceive();       // the first session's chain wakes only now
  ASSERT_TRUE(second->AwaitReceives(1));  // it starts after the first chain has ended
  EXPECT_EQ(first->Cancels(), 1);
  EXPECT_EQ(component_->context()->state.load(), CloudContext::State::connected);
  EXPECT_EQ(component_->context()->delay.load(), 0);

  component_->processKernelMessage(0x10800175, {2});
  const std::uint64_t stored = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  EXPECT_TRUE(Eventually([&] {
    const auto sent = second->SentTxIDs();
    return std::find(sent.begin(), sent.end(), stored) != sent.end();
  })) << "the loop waits out a back-off while connected";
  EXPECT_EQ(sessions_.Made(), 2u);
}

// The cloud hangs up while nothing is due: the receive chain ends the session, and the stream reports
// its end a moment later. The loop connects again at once, without the back-off of a failed attempt.
TEST_F(CloudCommunicationReconnectConcurrency, ASessionTheCloudEndedIsReplacedAtOnce) {
  auto first = Start();
  ASSERT_NE(first, nullptr);
  first->HoldBackCancellation();
  ASSERT_TRUE(first->FailReceive(StreamTaskError::unexpectedEOF));
  EXPECT_NE(sessions_.Connected(1), nullptr) << "the loop waited out a back-off";
  EXPECT_EQ(first->Cancels(), 1);
  first->ReleaseCancelledReceive();
}

// A stop while the peer takes nothing of the last pass's write ends once the grace has passed; the
// write is cancelled, and its record stays stored.
TEST_F(CloudCommunicationReconnectConcurrency, AStopCancelsAWriteThePeerDoesNotTake) {
  auto session = Start();
  ASSERT_NE(session, nullptr);
  session->BlockSends();
  component_->processKernelMessage(0x10800175, {1});
  ASSERT_TRUE(session->AwaitBlockedSend());
  auto stopping = std::async(std::launch::async, [&] { return component_->stop(); });
  const std::uint64_t graceEnds =
      clock_.ContinuousTicks() + Platform::TicksFromSeconds(CloudCommunication::kStopGraceSeconds);
  const bool graceWaited = clock_.WaitForDeadlineFor(graceEnds, 20000);
  EXPECT_TRUE(graceWaited) << "stop waits for the loop without limit";
  if (graceWaited) {
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // the grace first
    clock_.Advance(Platform::TicksFromSeconds(CloudCommunication::kStopGraceSeconds));
  }
  const bool stopped = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!stopped) session->invalidateAndCancel();  // lets the hung stop end
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stopping.get());
  EXPECT_EQ(component_->messageStore()->size(), 1);
  EXPECT_EQ(session->Cancels(), 1);
  EXPECT_EQ(component_->context()->state.load(), CloudContext::State::disconnected);
}

}  // namespace

// The cloud communication component with a session the test controls: the verdict on each record a
// pass hands out, and start and stop.

#include <gtest/gtest.h>

#include <span>
#include <thread>

#include "Platform/Clock/Clock.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Tests/Platform/KernelClient/SimFixture.h"
#include "Tests/Source/Communications/CloudCommunication/FakeSession.h"
#include "Tests/Source/Communications/CloudTestSupport.h"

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

// The count of the widest period in the row `row` of the section `section` of the statistics text.
std::uint64_t SumOf(const std::string& text, const std::string& section, const std::string& row) {
  const std::size_t start = text.find(section);
  const std::size_t line = start == std::string::npos ? start : text.find("\n    " + row + " ", start);
  if (line == std::string::npos) {
    ADD_FAILURE() << "no row " << row << " under " << section << " in\n" << text;
    return 0;
  }
  const std::string cells = text.substr(line, text.find('\n', line + 1) - line);
  const std::size_t last = cells.find_last_not_of(' ');
  const std::size_t first = cells.find_last_of(' ', last) + 1;
  return std::stoull(cells.substr(first, last + 1 - first));
}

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
      Record(std::make_shared<CloudProtoEvent>(Event(1)), 11),      // past the retry limit: dropped unsent
      Record(std::make_shared<CloudProtoEvent>(Event(2)), 0),       // first send
      Record(std::make_shared<CloudProtoEventAck>(Ack(9)), 0),      // acknowledgement: sent once
      Record(std::make_shared<CloudProtoEvent>(Event(3)), 2, 6),    // past the error limit: dropped unsent
      Record(std::make_shared<CloudProtoEvent>(Event(4)), 3),       // resend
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
      {"one write, timed out", true, Platform::Tls::TimedOutError(), {RecordAction::remove, RecordAction::keepOnError},
       {}, 4},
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

}  // namespace

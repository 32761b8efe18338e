#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Tests/Source/SSLDaemon/ChannelFixture.h"

namespace {

using namespace ChannelTesting;

std::atomic<std::uint32_t> gDeleteLength{0};

// Stands in for the delete handler: notes the length it was handed and answers success.
void RecordingDeleteHandler(std::int64_t token, const _USERPROTO_COMMON* request) {
  gDeleteLength = request->length;
  SendResponse(token, STATUS_SUCCESS, request);
}

class ChannelTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    ASSERT_EQ(ConnectOnLoop(), KERN_SUCCESS);
    ASSERT_TRUE(service_->WaitForRequestPort(kWaitMs));
  }

  // Calls a notification handler on the run loop with an iterator of that notification type (a
  // first-match iterator holds the published service).
  void NotifyOnLoop(const char* type, IOServiceMatchingCallback handler) {
    IONotificationPortRef notify = IONotificationPortCreate(kIOMainPortDefault);
    ASSERT_NE(notify, nullptr);
    io_iterator_t iterator = MACH_PORT_NULL;
    ASSERT_EQ(IOServiceAddMatchingNotification(notify, type, IOServiceMatching(kSensorUserServiceName), nullptr,
                                               nullptr, &iterator),
              KERN_SUCCESS);
    OnLoop([&] { handler(nullptr, iterator); });
    IONotificationPortDestroy(notify);
  }

  // Sends a request that always gets an answer and waits for it, so that every earlier message is known
  // to have been handled when nothing else was answered.
  void SendSentinelAndWait(std::size_t expectedReplies) {
    Deliver(Message(77, Service::MakeRequest(0xDD1C, 1, 0x5E)));
    ASSERT_TRUE(service_->WaitForReplies(expectedReplies, kWaitMs));
  }
};

struct Row {
  const char* name;
  std::vector<std::uint8_t> message;
  std::optional<ParsedReturn> reply;  // none: the message is dropped
  const char* logLine;                // a line that must be logged, or null
};

std::vector<std::uint8_t> Sized(std::size_t size) { return std::vector<std::uint8_t>(size, 0); }

std::vector<std::uint8_t> WithBody(std::uint16_t command, std::uint16_t version, std::uint32_t id,
                                   std::vector<std::uint8_t> body, std::optional<std::uint32_t> length = {}) {
  return Service::MakeRequest(command, version, id, body, length);
}

TEST_F(ChannelTest, EveryMessageShapeIsAnsweredOrDroppedAsTheProtocolSays) {
  ASSERT_TRUE(SetRequestHandler(UserProto::kDeleteFile, &RecordingDeleteHandler));
  const std::vector<std::uint8_t> path = Bytes("/tmp/a");
  std::vector<std::uint8_t> twentyOfThirtyTwo = WithBody(0xDD01, 1, 9, path, 20);
  twentyOfThirtyTwo.resize(32, 0xAA);  // bytes beyond the length field, no terminator among them

  const std::vector<Row> rows = {
      {"23 bytes", Sized(23), std::nullopt, "not enough data"},
      {"8-byte request", Message(1, Sized(8)), std::nullopt, nullptr},
      {"length 40, 32 received", Message(1, WithBody(0xDD01, 1, 3, Sized(20), 40)), std::nullopt,
       "Bad header size: 40 > 32"},
      {"length 20, 32 received", Message(1, twentyOfThirtyTwo), ParsedReturn{0xDD03, 1, 16, 9, 0}, nullptr},
      {"command 0x12xx", Message(1, WithBody(0x12AB, 1, 4, {})), std::nullopt, "Invalid command type: 12ab"},
      {"version 2 with 0xDD01", Message(1, WithBody(0xDD01, 2, 5, path)), ParsedReturn{0xDD03, 2, 16, 5, 0xC000003E},
       nullptr},
      {"version 1 with 0xDD0F", Message(1, WithBody(0xDD0F, 1, 6, {})), ParsedReturn{0xDD03, 1, 16, 6, 0xC000003E},
       nullptr},
      {"version 2 with 0xDD0F", Message(1, WithBody(0xDD0F, 2, 7, {})), ParsedReturn{0xDD03, 2, 16, 7, 0xC0000002},
       "Proxy requests are no longer supported"},
      {"0xDD03 as a request", Message(1, WithBody(0xDD03, 1, 8, {})), ParsedReturn{0xDD03, 1, 16, 8, 0xC0000002},
       "Unsupported command dd03"},
      {"0xDD27", Message(1, WithBody(0xDD27, 1, 10, {})), ParsedReturn{0xDD03, 1, 16, 10, 0xC0000002},
       "Unsupported command dd27"},
      {"length field 0", Message(1, WithBody(0xDD01, 1, 11, path, 0)),
       ParsedReturn{0xDD03, 1, 16, 0xFFFFFFFF, 0xC000003E}, nullptr},
      {"length field 1", Message(1, WithBody(0xDD01, 1, 12, path, 1)),
       ParsedReturn{0xDD03, 1, 16, 0xFFFFFFFF, 0xC000003E}, nullptr},
      {"length field 11", Message(1, WithBody(0xDD01, 1, 12, path, 11)),
       ParsedReturn{0xDD03, 1, 16, 0xFFFFFFFF, 0xC000003E}, nullptr},
      {"length field 2 of another protocol", Message(1, WithBody(0x12AB, 1, 12, path, 2)), std::nullopt,
       "Invalid command type: 12ab"},
      {"length field 11 of another protocol", Message(1, WithBody(0x34CD, 1, 12, path, 11)), std::nullopt,
       "Invalid command type: 34cd"},
      {"path without terminator", Message(1, WithBody(0xDD01, 1, 13, Bytes("/tmp/a", false))),
       ParsedReturn{0xDD03, 1, 16, 13, 0xC000003E}, nullptr},
      {"rule count past the request", Message(1, WithBody(0xDD1E, 1, 14, {0xFF, 0xFF, 0xFF, 0xFF})),
       ParsedReturn{0xDD03, 1, 16, 14, 0xC000003E}, nullptr},
      {"rename source length off its terminator",
       Message(1, WithBody(0xDD02, 1, 15, {2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 0, 'd', 0})),
       ParsedReturn{0xDD03, 1, 16, 15, 0xC000003E}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_->ClearReplies();
    Deliver(row.message);
    if (row.logLine != nullptr) EXPECT_TRUE(WaitForLog(row.logLine)) << row.logLine;
    if (row.reply) {
      ASSERT_TRUE(service_->WaitForReplies(1, kWaitMs));
      const auto replies = service_->Replies();
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].token, 1);
      const ParsedReturn got = ParseCmdReturn(replies[0].bytes);
      EXPECT_EQ(got.command, row.reply->command);
      EXPECT_EQ(got.version, row.reply->version);
      EXPECT_EQ(got.length, row.reply->length);
      EXPECT_EQ(got.requestId, row.reply->requestId);
      EXPECT_EQ(got.status, row.reply->status);
    } else {
      SendSentinelAndWait(1);
      const auto replies = service_->Replies();
      ASSERT_EQ(replies.size(), 1u) << "a dropped message was answered";
      EXPECT_EQ(replies[0].token, 77);
    }
  }
  EXPECT_EQ(gDeleteLength.load(), 20u);  // the request handed over as 20 bytes
  EXPECT_TRUE(HasLog("==== CmdReturn (dd03) (UP) ==== "));
  EXPECT_TRUE(HasLog("==== UNKNOWN ==== "));
  EXPECT_TRUE(HasLog("SignInfo requests are no longer supported"));
}

TEST_F(ChannelTest, RequestsArriveThroughThePortAndTheTokenIsSignExtended) {
  const auto request = Service::MakeRequest(0xDD18, 1, 0x1234);
  ASSERT_TRUE(service_->SendRequest(-5, request));
  ASSERT_TRUE(service_->WaitForReplies(1, kWaitMs));
  const auto reply = service_->Replies().at(0);
  EXPECT_EQ(reply.token, -5);
  const ParsedReturn got = ParseCmdReturn(reply.bytes);
  EXPECT_EQ(got.requestId, 0x1234u);
  EXPECT_EQ(got.status, 0xC0000002u);
  EXPECT_TRUE(WaitForLog("PID requests are no longer supported"));
}

TEST_F(ChannelTest, AnEmptyOrShortMessageOnThePortIsDroppedAndTheNextRequestAnswered) {
  const std::vector<std::vector<std::uint8_t>> dropped = {{}, {1}, Sized(23), Message(3, Sized(8))};
  for (const auto& message : dropped) ASSERT_TRUE(service_->SendRawMessage(message));
  ASSERT_TRUE(service_->SendRequest(42, Service::MakeRequest(0xDD18, 1, 0x77)));
  ASSERT_TRUE(service_->WaitForReplies(1, kWaitMs)) << "the port was given up after a short message";
  const auto replies = service_->Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].token, 42);
  EXPECT_EQ(ParseCmdReturn(replies[0].bytes).requestId, 0x77u);
}

TEST_F(ChannelTest, AReplyWithoutAConnectionIsNotSentAndSaysSo) {
  Platform::UnifiedLog::Capture capture;
  OnLoop([] { ShutdownChannel(); });
  ASSERT_EQ(CurrentConnection(), nullptr);
  const CmdReturn reply = UserProto::MakeCmdReturn(STATUS_SUCCESS, nullptr);
  EXPECT_EQ(Upcall(3, &reply, sizeof reply), kUpcallNotConnected);
  SendResponse(4, STATUS_SUCCESS, nullptr);
  EXPECT_TRUE(HasLog("Write error responding to kernel"));
  std::size_t notConnected = 0;
  for (const auto& entry : capture.Entries()) notConnected += entry.text == "Not connected" ? 1 : 0;
  EXPECT_EQ(notConnected, 2u);
  EXPECT_TRUE(service_->Replies().empty());
}

TEST_F(ChannelTest, AFailedUpcallIsReportedAsFailed) {
  service_->FailReplies(kIOReturnBadArgument);
  const CmdReturn reply = UserProto::MakeCmdReturn(STATUS_SUCCESS, nullptr);
  EXPECT_EQ(Upcall(3, &reply, sizeof reply), kUpcallFailed);
  EXPECT_TRUE(HasLog("upcall failed with status=0"));
  service_->FailReplies(std::nullopt);
  service_->SetReplyStatus(0x2A);
  EXPECT_EQ(Upcall(3, &reply, sizeof reply), kUpcallSent);
  EXPECT_TRUE(WaitForLog("Upcall returned status 2a"));
}

TEST_F(ChannelTest, TheServiceVanishingAndComingBackLetsRequestsFlowAgain) {
  simulator_->Unpublish(Service::kServiceName);
  ASSERT_TRUE(WaitForLog("TerminateCallback"));
  OnLoop([] {});  // the terminate callback has run to its end
  EXPECT_EQ(CurrentConnection(), nullptr);

  auto comeback = std::make_shared<Service>();
  ASSERT_TRUE(simulator_->Publish(Service::kServiceName, comeback));
  ASSERT_TRUE(comeback->WaitForRequestPort(kWaitMs));
  EXPECT_NE(CurrentConnection(), nullptr);
  ASSERT_TRUE(comeback->SendRequest(21, Service::MakeRequest(0xDD21, 1, 99)));
  ASSERT_TRUE(comeback->WaitForReplies(1, kWaitMs));
  EXPECT_EQ(comeback->Replies().at(0).token, 21);
  EXPECT_EQ(ParseCmdReturn(comeback->Replies().at(0).bytes).requestId, 99u);
}

TEST_F(ChannelTest, ANewConnectionReplacesTheRecordedOneAndGetsThePort) {
  const SensorConnectionRef first = CurrentConnection();
  ASSERT_NE(first, nullptr);
  // The matched notification while a connection is still recorded.
  NotifyOnLoop(kIOFirstMatchNotification, &ConnectCallback);

  const SensorConnectionRef second = CurrentConnection();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->handle(), first->handle());
  EXPECT_TRUE(service_->WaitForPortRegistrations(2, kWaitMs)) << "the new connection got no request port";
  ASSERT_TRUE(service_->SendRequest(31, Service::MakeRequest(0xDD1A, 1, 5)));
  ASSERT_TRUE(service_->WaitForReplies(1, kWaitMs));
  const auto reply = service_->Replies().at(0);
  EXPECT_EQ(reply.token, 31);
  EXPECT_EQ(service_->OpenConnections(), 2u);  // the old one stays open while this test holds it
}

TEST_F(ChannelTest, AConnectionHeldByAWorkerStaysOpenUntilItLetsGo) {
  SensorConnectionRef held = CurrentConnection();
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(service_->OpenConnections(), 1u);
  NotifyOnLoop(kIOTerminatedNotification, &TerminateCallback);
  EXPECT_EQ(CurrentConnection(), nullptr);

  // The handle the worker holds is still the open connection: a reply on it is delivered.
  const CmdReturn reply = UserProto::MakeCmdReturn(STATUS_SUCCESS, nullptr);
  std::uint64_t scalar = 8, output = 0;
  std::uint32_t outputCount = 1;
  EXPECT_EQ(
      IOConnectCallMethod(held->handle(), 0, &scalar, 1, &reply, sizeof reply, &output, &outputCount, nullptr, nullptr),
      KERN_SUCCESS);
  EXPECT_EQ(service_->OpenConnections(), 1u);
  held.reset();  // the last holder closes it
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (service_->OpenConnections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(service_->OpenConnections(), 0u);
}

TEST_F(ChannelTest, ConnectWithoutTheServiceSaysNotFound) {
  simulator_->Unpublish(Service::kServiceName);
  SensorConnectionRef connection;
  EXPECT_EQ(Connect(&connection), kIOReturnNotFound);
  EXPECT_EQ(connection, nullptr);
  EXPECT_TRUE(HasLog("No match found in Connect()."));
}

TEST_F(ChannelTest, OnlyCodesWithAHandlerTakeOne) {
  EXPECT_TRUE(SetRequestHandler(UserProto::kDirectoryListRequest, &RecordingDeleteHandler));
  EXPECT_FALSE(SetRequestHandler(UserProto::kCmdReturn, &RecordingDeleteHandler));
  EXPECT_FALSE(SetRequestHandler(UserProto::kProxyRequest, &RecordingDeleteHandler));
  EXPECT_FALSE(SetRequestHandler(0xDD27, &RecordingDeleteHandler));
}

}  // namespace

#include <gtest/gtest.h>

#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

using namespace Communications;
using namespace TlsTesting;
using Platform::Tls::Error;

// A client connected to `cloud` that has sent its connect message.
void Connect(Client& client, const TestCloud::Server& cloud) {
  client.Open("localhost", cloud.port());
  client.task->resume();
  ASSERT_FALSE(client.Write(CloudProtoConnectV2{}.allNetworkData()).has_value());
}

CloudProtoEvent Event(std::uint64_t txID) {
  CloudProtoEvent event;
  event.txID = txID;
  event.eventType = 0x10800175;
  event.eventData.assign(32, static_cast<std::uint8_t>(txID));
  return event;
}

TEST(TestCloudConcurrency, AcknowledgesAllNoneOrChosenTransactions) {
  struct Case {
    const char* name;
    TestCloud::Script::Acks acks;
    std::set<std::uint64_t> chosen;
    std::vector<std::uint64_t> acked;
  } cases[] = {
      {"all", TestCloud::Script::Acks::all, {}, {1, 2, 3, 4, 5}},
      {"none", TestCloud::Script::Acks::none, {}, {}},
      {"chosen", TestCloud::Script::Acks::chosen, {2, 4, 9}, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCloud::Script script;
    script.acks = c.acks;
    script.ackTxIDs = c.chosen;
    auto cloud = StartCloud(script);
    Client client;
    Connect(client, *cloud);
    ASSERT_TRUE(client.Receive().has_value());  // Established
    for (std::uint64_t tx = 1; tx <= 5; ++tx) ASSERT_FALSE(client.Write(Event(tx).allNetworkData()).has_value());
    std::vector<std::uint64_t> acked;
    for (std::size_t i = 0; i < c.acked.size(); ++i) {
      auto message = client.Receive();
      ASSERT_TRUE(message.has_value());
      ASSERT_NE((*message)->As<CloudProtoEventAck>(), nullptr);
      acked.push_back((*message)->As<CloudProtoEventAck>()->txID);
    }
    EXPECT_EQ(acked, c.acked);
    // The server counts an acknowledgement once it is written, so the client may read the last one
    // before it is counted.
    ASSERT_TRUE(
        cloud->WaitUntil([&](const TestCloud::Counters& n) { return n.events == 5 && n.acksSent >= c.acked.size(); },
                         std::chrono::seconds(20)));
    const TestCloud::Counters counters = cloud->counters();
    EXPECT_EQ(counters.connections, 1u);
    EXPECT_EQ(counters.connectMessages, 1u);
    EXPECT_EQ(counters.eventBytes, 5u * (20 + 32));
    EXPECT_EQ(counters.acksSent, c.acked.size());
    EXPECT_EQ(cloud->receivedTxIDs(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  }
}

TEST(TestCloudConcurrency, SendsEventsDownAndCountsTheirAcknowledgements) {
  TestCloud::Script script;
  script.eventsToSend = {Event(11), Event(12), Event(13)};
  auto cloud = StartCloud(script);
  Client client;
  Connect(client, *cloud);
  ASSERT_TRUE(client.Receive().has_value());
  for (std::uint64_t tx = 11; tx <= 13; ++tx) {
    auto message = client.Receive();
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE((*message)->Equals(Event(tx)));
    CloudProtoEventAck ack;
    ack.txID = tx;
    ASSERT_FALSE(client.Write(ack.allNetworkData()).has_value());
  }
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& n) { return n.acksReceived == 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(cloud->counters().eventsSent, 3u);
  EXPECT_EQ(cloud->receivedAckTxIDs(), (std::vector<std::uint64_t>{11, 12, 13}));
}

TEST(TestCloudConcurrency, ScriptedRepliesToTheConnectMessage) {
  using Reply = TestCloud::Script::Reply;
  using Case = CloudSessionStreamTaskError;
  struct Row {
    const char* name;
    Reply reply;
    std::uint8_t establishedType;
    std::optional<CloudReceiveError> error;  // none: an EventAck arrives
  } rows[] = {
      {"closes mid-frame", Reply::closeMidFrame, 1, StreamTaskError::unexpectedEOF},
      // The announced bytes are read past until the server closes the connection.
      {"announces 0xFFFFFFFF bytes", Reply::hugeSize, 1, StreamTaskError::unexpectedEOF},
      {"established type 3", Reply::established, 3,
       Case::failedToParseMessagePayload(CloudProtoMagic::established, CloudProtoError::invalidEstablishedType(3))},
      {"silent until its time bound", Reply::silent, 1, StreamTaskError::unexpectedEOF},
      {"acknowledgement instead of established", Reply::eventAck, 1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestCloud::Script script;
    script.reply = row.reply;
    script.establishedType = row.establishedType;
    // Long enough for the handshake and the connect message on a loaded machine under the thread
    // sanitizer; only the silent row waits for it to pass.
    script.connectionLimit = std::chrono::seconds(3);
    auto cloud = StartCloud(script);
    Client client;
    Connect(client, *cloud);
    auto message = client.Receive();
    if (row.error) {
      ASSERT_FALSE(message.has_value());
      EXPECT_EQ(message.error(), *row.error) << Describe(message.error());
    } else {
      ASSERT_TRUE(message.has_value());
      EXPECT_NE((*message)->As<CloudProtoEventAck>(), nullptr);
    }
  }
}

TEST(TestCloudConcurrency, PresentsTheOtherLeafAndClosesOnMalformedMessages) {
  TestCloud::Script script;
  script.leaf = TestCloud::Script::Leaf::other;
  auto cloud = StartCloud(script);
  Client client;
  client.Open("localhost", cloud->port());
  client.task->resume();
  auto seen = client.delegate->challenge.Await();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->challenge.protectionSpace.serverTrust->certificateAtIndex(0), DerOfPem(PkiFile("server-other.pem")));

  // A sensor never sends an Established message: the cloud counts it as malformed and hangs up.
  ASSERT_FALSE(client.Write(CloudProtoEstablished{}.allNetworkData()).has_value());
  ASSERT_TRUE(cloud->WaitUntil([](const TestCloud::Counters& n) { return n.malformed == 1 && n.closed == 1; },
                               std::chrono::seconds(20)));
  auto message = client.Receive();
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error(), CloudReceiveError(StreamTaskError::unexpectedEOF));
}

// The deployment names one server address: the cloud's. Connections to it that open with a large-file
// put connect or get request are served by the file server, the others as the cloud's session.
TEST(TestCloudConcurrency, HandsTheLargeFileProtocolsToTheFileServerOnTheSamePort) {
  LfoServer::Script files;
  files.files["report.bin"] = {1, 2, 3};
  std::string error;
  auto fileServer = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(PkiDir()), files, error);
  ASSERT_NE(fileServer, nullptr) << error;
  TestCloud::Script script;
  script.handOver = [&](SSL* ssl, int fd, std::span<const std::uint8_t, 8> header) {
    fileServer->ServeHandedOver(ssl, fd, header);
  };
  auto cloud = StartCloud(script);

  Client put;
  put.Open("localhost", cloud->port());
  put.task->resume();
  ASSERT_FALSE(put.Write(LFO::LFOPutConnect{}.allNetworkData()).has_value());
  auto reply = put.Receive();
  ASSERT_TRUE(reply.has_value()) << Describe(reply.error());
  EXPECT_NE((*reply)->As<LFO::LFOPutConnectReplyOK>(), nullptr);

  Client get;
  get.Open("localhost", cloud->port());
  get.task->resume();
  LFO::LFOGetRequest request;
  request.path = {'r', 'e', 'p', 'o', 'r', 't', '.', 'b', 'i', 'n'};
  ASSERT_FALSE(get.Write(request.allNetworkData()).has_value());
  auto answer = get.Receive();
  ASSERT_TRUE(answer.has_value()) << Describe(answer.error());
  ASSERT_NE((*answer)->As<LFO::LFOGetOK>(), nullptr);
  EXPECT_EQ((*answer)->As<LFO::LFOGetOK>()->data, (Bytes{1, 2, 3}));

  Client session;
  Connect(session, *cloud);
  auto established = session.Receive();
  ASSERT_TRUE(established.has_value());
  EXPECT_NE((*established)->As<CloudProtoEstablished>(), nullptr);

  EXPECT_EQ(cloud->counters().handedOver, 2u);
  EXPECT_EQ(cloud->counters().connectMessages, 1u);
  EXPECT_EQ(fileServer->counters().connects, 1u);
  EXPECT_EQ(fileServer->counters().gets, 1u);
  // A stop ends the handed-over connections too, though they wait in the file server's reads.
  cloud->Stop();
  EXPECT_EQ(cloud->counters().closed, 3u);
}

}  // namespace

namespace {

TEST(TestCloudConcurrency, WithholdsTheFirstArrivalOfChosenTransactionsOnly) {
  TestCloud::Script script;
  script.acks = TestCloud::Script::Acks::allButWithheld;
  script.withheldOnce = {2};
  auto cloud = StartCloud(script);
  Client client;
  Connect(client, *cloud);
  ASSERT_TRUE(client.Receive().has_value());
  // Transaction 2 arrives twice: its first arrival goes unacknowledged, so the acks come 1, 3, 2.
  for (std::uint64_t tx : {1, 2, 3, 2}) ASSERT_FALSE(client.Write(Event(tx).allNetworkData()).has_value());
  std::vector<std::uint64_t> acked;
  for (int i = 0; i < 3; ++i) {
    auto message = client.Receive();
    ASSERT_TRUE(message.has_value());
    ASSERT_NE((*message)->As<CloudProtoEventAck>(), nullptr);
    acked.push_back((*message)->As<CloudProtoEventAck>()->txID);
  }
  EXPECT_EQ(acked, (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_EQ(cloud->receivedTxIDs(), (std::vector<std::uint64_t>{1, 2, 3, 2}));
}

TEST(TestCloudConcurrency, SendsEventsOnDemandAndDropsLiveConnections) {
  auto cloud = StartCloud();
  Client client;
  Connect(client, *cloud);
  ASSERT_TRUE(client.Receive().has_value());
  // The connection sits between messages; the event goes out at once.
  cloud->SendEvent(Event(42));
  auto message = client.Receive();
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE((*message)->Equals(Event(42)));
  // Counted once written: the client may have read it first.
  EXPECT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& n) { return n.eventsSent >= 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(cloud->counters().eventsSent, 1u);

  EXPECT_EQ(cloud->DropConnections(), 1u);
  auto after = client.Receive();
  ASSERT_FALSE(after.has_value());
  ASSERT_TRUE(cloud->WaitUntil([](const TestCloud::Counters& n) { return n.closed == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(cloud->counters().dropped, 1u);

  // The server goes on accepting; a new connection does not get the earlier event again.
  Client second;
  Connect(second, *cloud);
  ASSERT_TRUE(second.Receive().has_value());
  cloud->SendEvent(Event(43));
  auto next = second.Receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE((*next)->Equals(Event(43)));
}

}  // namespace

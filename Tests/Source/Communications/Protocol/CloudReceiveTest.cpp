#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Protocol/CloudReceive.h"
#include "Source/Communications/Protocol/LocalAddress.h"
#include "Tests/Source/Communications/Protocol/ScriptedStream.h"

namespace Communications {
namespace {

using Testing::ScriptedStream;

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Header(std::uint16_t magic, std::uint32_t size) {
  return CloudProtoCommon{static_cast<CloudProtoMagic>(magic), 1, size}.allNetworkData();
}

TEST(ReadExactly, OutcomesInTheirOrder) {
  const Platform::Tls::Error reset = Platform::Tls::PosixError(Platform::Tls::kPosixConnectionReset, "reset");
  struct Case {
    const char* name;
    std::optional<Bytes> data;
    bool atEOF;
    std::optional<Platform::Tls::Error> error;
    std::expected<Bytes, StreamReadError> expected;
  } cases[] = {
      {"error wins over data and end", Bytes{1, 2}, true, reset, std::unexpected(StreamReadError(reset))},
      {"end wins over data", Bytes{1, 2, 3, 4}, true, std::nullopt,
       std::unexpected(StreamReadError(StreamTaskError::unexpectedEOF))},
      {"nothing at all", std::nullopt, false, std::nullopt,
       std::unexpected(StreamReadError(StreamTaskError::failedToReadData))},
      {"data", Bytes{1, 2, 3, 4}, false, std::nullopt, Bytes{1, 2, 3, 4}},
  };
  struct OneShot : Platform::Tls::ByteStream {
    const Case* c = nullptr;
    std::size_t min = 0, max = 0;
    void readData(std::size_t minLength, std::size_t maxLength, double, Platform::Tls::ReadCompletion done) override {
      min = minLength;
      max = maxLength;
      done(c->data, c->atEOF, c->error);
    }
    void writeData(Bytes, double, Platform::Tls::WriteCompletion) override {}
    std::optional<Platform::Tls::Endpoint> localEndpoint() const override { return std::nullopt; }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot stream;
    stream.c = &c;
    int calls = 0;
    readExactly(stream, 4, 0, [&](std::expected<Bytes, StreamReadError> result) {
      ++calls;
      EXPECT_EQ(result, c.expected);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stream.min, 4u);
    EXPECT_EQ(stream.max, 4u);
  }
}

struct Received {
  int calls = 0;
  ReceiveResult result = std::unexpected(CloudReceiveError(StreamTaskError::failedToReadData));
};

Received Receive(const std::shared_ptr<ScriptedStream>& stream) {
  Received r;
  receiveHeader(stream, 0, [&](ReceiveResult result) {
    ++r.calls;
    r.result = std::move(result);
  });
  return r;
}

TEST(CloudReceive, FramingFailures) {
  const Bytes ackOfSize8 = Header(0x8F04, 8);
  struct Case {
    const char* name;
    Bytes stream;
    CloudReceiveError expected;
    std::vector<std::size_t> reads;
  } cases[] = {
      {"ends after 3 header bytes", {0x8F, 0x04, 0x00}, StreamTaskError::unexpectedEOF, {8}},
      {"ends inside the payload", Join({Header(0x8F04, 16), Bytes(5, 0)}), StreamTaskError::unexpectedEOF, {8, 8}},
      {"size 5", Header(0x8F04, 5), CloudSessionStreamTaskError::invalidLength(-3), {8}},
      {"size 0", Header(0x8F03, 0), CloudSessionStreamTaskError::invalidLength(-8), {8}},
      {"ack of size 8",
       ackOfSize8,
       CloudSessionStreamTaskError::failedToParseMessagePayload(
           CloudProtoMagic::eventAck, Data::Error{.typeName = "_cloudproto_eventack", .length = 8}),
       {8}},
      {"event whose size disagrees with its own parse",
       Join({Header(0x8F03, 19), Bytes(11, 0)}),
       CloudSessionStreamTaskError::failedToParseMessagePayload(
           CloudProtoMagic::event, Data::Error{.typeName = "_cloudproto_event", .length = 19}),
       {8, 11}},
      {"unknown magic",
       Join({Header(0x4242, 16), Bytes(8, 0)}),
       CloudSessionStreamTaskError::failedToParseMessagePayload(static_cast<CloudProtoMagic>(0x4242),
                                                                CloudProtoError::invalidMagic(0x4242)),
       {8}},
      {"large-file magic without a parser here",
       Join({Header(0x3E05, 16), Bytes(8, 0)}),
       CloudSessionStreamTaskError::failedToParseMessagePayload(CloudProtoMagic::lfoPutResponseRetry,
                                                                CloudProtoError::invalidMagic(0x3E05)),
       {8}},
      {"size 0xFFFFFFFF is read past a piece at a time, never allocated whole",
       Header(0x8F03, 0xFFFFFFFF),
       StreamTaskError::unexpectedEOF,
       {8, kDiscardPiece}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<ScriptedStream>(c.stream);
    Received r = Receive(stream);
    EXPECT_EQ(r.calls, 1);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), c.expected) << Describe(r.result.error());
    EXPECT_EQ(stream->readLengths, c.reads);
  }
}

// A message larger than its type allows is read past in bounded pieces and dropped: the receive fails
// with tooLarge, and the next receive finds the message after it (the session need not end).
TEST(CloudReceive, AnOversizedMessageIsReadPastAndTheNextOneArrives) {
  CloudProtoEventAck ack;
  ack.txID = 7;
  struct Row {
    const char* name;
    std::uint32_t size;
    std::vector<std::size_t> reads;
  } rows[] = {
      {"event one byte over the largest packaged event", 20 + 65536 + 1, {8, kDiscardPiece, 13}},
      {"event over three pieces", 8 + 2 * kDiscardPiece + 5, {8, kDiscardPiece, kDiscardPiece, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = std::make_shared<ScriptedStream>(
        Join({Header(0x8F03, row.size), Bytes(row.size - 8, 0xEE), ack.allNetworkData()}));
    Received dropped = Receive(stream);
    EXPECT_EQ(dropped.calls, 1);
    ASSERT_FALSE(dropped.result.has_value());
    EXPECT_EQ(dropped.result.error(), CloudReceiveError(CloudSessionStreamTaskError::tooLarge(row.size - 8)))
        << Describe(dropped.result.error());
    EXPECT_EQ(stream->readLengths, row.reads);
    Received next = Receive(stream);
    ASSERT_TRUE(next.result.has_value()) << Describe(next.result.error());
    ASSERT_NE((*next.result)->As<CloudProtoEventAck>(), nullptr);
    EXPECT_EQ((*next.result)->As<CloudProtoEventAck>()->txID, 7u);
  }
}

TEST(CloudReceive, ReadErrorsPassUnchanged) {
  auto stream = std::make_shared<ScriptedStream>(Header(0x8F04, 16));
  stream->errorAtEnd = Platform::Tls::TimedOutError();
  Received r = Receive(stream);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), CloudReceiveError(Platform::Tls::TimedOutError()));
  EXPECT_TRUE(std::get<Platform::Tls::Error>(r.result.error()).Is(Platform::Tls::ErrorDomain::posix, 60));

  auto silent = std::make_shared<ScriptedStream>(Bytes{});
  silent->deliverNothing = true;
  EXPECT_EQ(Receive(silent).result.error(), CloudReceiveError(StreamTaskError::failedToReadData));
}

TEST(CloudReceive, WholeMessagesOneAfterAnother) {
  CloudProtoEventAck ack;
  ack.txID = 7;
  CloudProtoEvent largest;
  largest.txID = 9;
  largest.eventData.assign(CloudProtoEvent::kMaxEventData, 0xAB);
  CloudProtoEstablished established;
  established.type = CloudProtoEstablishedType::newAgentID;
  auto stream = std::make_shared<ScriptedStream>(
      Join({ack.allNetworkData(), largest.allNetworkData(), established.allNetworkData()}));

  Received first = Receive(stream);
  ASSERT_TRUE(first.result.has_value());
  ASSERT_NE((*first.result)->As<CloudProtoEventAck>(), nullptr);
  EXPECT_EQ((*first.result)->As<CloudProtoEventAck>()->txID, 7u);
  EXPECT_EQ(stream->readLengths, (std::vector<std::size_t>{8, 8}));

  Received second = Receive(stream);
  ASSERT_TRUE(second.result.has_value()) << Describe(second.result.error());
  EXPECT_TRUE((*second.result)->Equals(largest));

  Received third = Receive(stream);
  ASSERT_TRUE(third.result.has_value());
  EXPECT_TRUE((*third.result)->Equals(established));

  EXPECT_EQ(Receive(stream).result.error(), CloudReceiveError(StreamTaskError::unexpectedEOF));
}

TEST(LocalAddress, TakenFromTheSocketEndpoint) {
  struct Case {
    std::optional<Platform::Tls::Endpoint> endpoint;
    bool answered;
  } cases[] = {
      {Platform::Tls::Endpoint{Platform::Tls::kAddressFamilyIPv6, "fe80::1:2", 50123}, true},
      {Platform::Tls::Endpoint{Platform::Tls::kAddressFamilyIPv4, "127.0.0.1", 443}, true},
      {Platform::Tls::Endpoint{Platform::Tls::kAddressFamilyIPv4, "127.0.0.1", 0}, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScriptedStream stream({});
    stream.endpoint = c.endpoint;
    int calls = 0;
    const bool answered = localAddressForTask(stream, [&](int family, const std::string& address, std::uint16_t port) {
      ++calls;
      EXPECT_EQ(family, c.endpoint->family);
      EXPECT_EQ(address, c.endpoint->address);
      EXPECT_EQ(port, c.endpoint->port);
    });
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(calls, c.answered ? 1 : 0);
  }
}

}  // namespace
}  // namespace Communications

#include "Source/Communications/Session/BufferedStream.h"

#include <gtest/gtest.h>

#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Protocol/CloudReceive.h"
#include "Tests/Source/Communications/Protocol/ScriptedStream.h"

namespace Communications {
namespace {

using Testing::ScriptedStream;

Bytes Ack(std::uint64_t txID) {
  CloudProtoEventAck ack;
  ack.txID = txID;
  return ack.allNetworkData();
}

ReceiveResult ReceiveOne(const std::shared_ptr<BufferedStream>& stream) {
  std::optional<ReceiveResult> result;
  receiveHeader(stream, 0, [&](ReceiveResult r) { result.emplace(std::move(r)); });
  EXPECT_TRUE(result.has_value()) << "completes at once over a stream that does";
  return result ? std::move(*result) : std::unexpected(CloudReceiveError(StreamTaskError::failedToReadData));
}

TEST(BufferedStream, FramesMessagesThatCameInOneReadWithoutReadingAgain) {
  CloudProtoEvent event;
  event.txID = 2;
  event.eventType = 0x10800175;
  event.eventData = {1, 2, 3, 4, 5};
  Bytes bytes = Ack(1);
  const Bytes middle = event.allNetworkData();
  bytes.insert(bytes.end(), middle.begin(), middle.end());
  const Bytes last = Ack(3);
  bytes.insert(bytes.end(), last.begin(), last.end());
  auto script = std::make_shared<ScriptedStream>(bytes);
  auto stream = std::make_shared<BufferedStream>(script);

  auto first = ReceiveOne(stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->As<CloudProtoEventAck>()->txID, 1u);
  auto second = ReceiveOne(stream);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE((*second)->Equals(event));
  auto third = ReceiveOne(stream);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)->As<CloudProtoEventAck>()->txID, 3u);
  EXPECT_EQ(script->readLengths, (std::vector<std::size_t>{8})) << "one read of the stream served all three";

  // The stream ends: the next message's header cannot be read.
  auto end = ReceiveOne(stream);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), CloudReceiveError(StreamTaskError::unexpectedEOF));
}

TEST(BufferedStream, AFailedReadKeepsTheBufferedBytesAndAPartialEndIsTheEnd) {
  const Platform::Tls::Error reset = Platform::Tls::PosixError(Platform::Tls::kPosixConnectionReset, "reset");
  auto script = std::make_shared<ScriptedStream>(Bytes{1, 2, 3, 4, 5, 6});
  script->errorAtEnd = reset;
  BufferedStream stream(script);
  struct Outcome {
    std::optional<Bytes> data;
    bool atEOF;
    std::optional<Platform::Tls::Error> error;
  };
  auto read = [&](std::size_t min, std::size_t max) {
    Outcome outcome{};
    stream.readData(min, max, 0, [&](std::optional<Bytes> d, bool eof, std::optional<Platform::Tls::Error> e) {
      outcome = {std::move(d), eof, std::move(e)};
    });
    return outcome;
  };
  EXPECT_EQ(read(2, 2).data, (Bytes{1, 2}));
  const Outcome failed = read(8, 8);  // 4 buffered, the stream fails on the rest
  EXPECT_FALSE(failed.data.has_value());
  EXPECT_EQ(failed.error, reset);
  EXPECT_EQ(read(4, 4).data, (Bytes{3, 4, 5, 6})) << "the failure consumed nothing";

  auto ending = std::make_shared<ScriptedStream>(Bytes{7, 8, 9});
  BufferedStream short_(ending);
  Outcome last{};
  short_.readData(8, 8, 0, [&](std::optional<Bytes> d, bool eof, std::optional<Platform::Tls::Error> e) {
    last = {std::move(d), eof, std::move(e)};
  });
  EXPECT_EQ(last.data, (Bytes{7, 8, 9}));
  EXPECT_TRUE(last.atEOF);
}

}  // namespace
}  // namespace Communications

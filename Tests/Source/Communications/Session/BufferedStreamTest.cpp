#include "Source/Communications/Session/BufferedStream.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// Room the buffer may keep whatever the peer sends: two chunks, and the slack of one growth step.
constexpr std::size_t kCapacityBound = 4 * BufferedStream::kChunk;

void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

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

// The stream's reads end inside messages: an Event of odd length first, then acknowledgements whose
// edges never meet a chunk's. The bytes served go as the next ones come in, so the buffer never holds
// more than about a chunk, however long the stream.
TEST(BufferedStream, ChunkEdgesInsideMessagesKeepTheBufferBounded) {
  CloudProtoEvent odd;
  odd.txID = 1;
  odd.eventType = 0x10800175;
  odd.eventData = {1, 2, 3};
  Bytes bytes = odd.allNetworkData();
  constexpr std::uint64_t kAcks = 32 * 1024;  // 512 KiB of acknowledgements
  for (std::uint64_t txID = 2; txID < kAcks + 2; ++txID) Append(bytes, Ack(txID));
  auto script = std::make_shared<ScriptedStream>(bytes);
  auto stream = std::make_shared<BufferedStream>(script);

  auto first = ReceiveOne(stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->Equals(odd));
  std::size_t largest = 0;
  for (std::uint64_t txID = 2; txID < kAcks + 2; ++txID) {
    auto ack = ReceiveOne(stream);
    ASSERT_TRUE(ack.has_value()) << txID;
    ASSERT_EQ((*ack)->As<CloudProtoEventAck>()->txID, txID);
    largest = std::max(largest, stream->capacity());
  }
  EXPECT_LE(largest, kCapacityBound);
  EXPECT_GE(script->readLengths.size(), bytes.size() / BufferedStream::kChunk) << "read a chunk at a time";
}

// A message larger than its type allows is read past a piece at a time and dropped; the message after
// it arrives whole, and the buffer never held more than about a chunk of the refused one.
TEST(BufferedStream, ARefusedMessageIsReadPastWithoutHoldingItAndTheNextOneArrives) {
  constexpr std::uint32_t kRefusedSize = 8 * 1024 * 1024 + 5;
  ASSERT_GT(kRefusedSize, messageType(CloudProtoMagic::event)->maxSize);
  Bytes bytes = CloudProtoCommon{CloudProtoMagic::event, 1, kRefusedSize}.allNetworkData();
  bytes.resize(kRefusedSize, 0xEE);
  Append(bytes, Ack(7));
  auto script = std::make_shared<ScriptedStream>(bytes);
  auto stream = std::make_shared<BufferedStream>(script);

  auto refused = ReceiveOne(stream);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CloudReceiveError(CloudSessionStreamTaskError::tooLarge(kRefusedSize - 8)));
  EXPECT_LE(stream->capacity(), kCapacityBound);
  auto next = ReceiveOne(stream);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->As<CloudProtoEventAck>()->txID, 7u);
}

// A read larger than a chunk (a large message a type allows) gets its bytes whole and in order, and
// leaves no room of its size behind for the small reads after it.
TEST(BufferedStream, ALargeReadLeavesTheBufferSmallForTheReadsAfterIt) {
  constexpr std::size_t kLarge = 4 * 1024 * 1024;
  Bytes bytes(kLarge + 64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto script = std::make_shared<ScriptedStream>(bytes);
  BufferedStream stream(script);
  std::vector<Bytes> reads;
  auto read = [&](std::size_t length) {
    stream.readData(length, length, 0, [&](std::optional<Bytes> data, bool, std::optional<Platform::Tls::Error>) {
      reads.push_back(data.value_or(Bytes{}));
    });
  };
  read(8);  // brings a chunk into the buffer
  read(kLarge);
  EXPECT_LE(stream.capacity(), kCapacityBound);
  for (int i = 0; i < 7; ++i) read(8);
  EXPECT_LE(stream.capacity(), kCapacityBound);

  Bytes joined;
  for (const Bytes& r : reads) Append(joined, r);
  EXPECT_EQ(joined, bytes);
  ASSERT_EQ(reads.size(), 9u);
  EXPECT_EQ(reads[1].size(), kLarge);
}

}  // namespace
}  // namespace Communications

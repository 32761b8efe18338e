// A message's pieces as a sender pulls them: fixed messages in one or two pieces, a payload message
// streamed chunk by chunk with its size held to the announced one.

#include <gtest/gtest.h>

#include "Source/Actors/LFO/Protocol/PieceStream.h"
#include "Tests/Source/Communications/CloudTestSupport.h"

namespace {

using namespace LFO;

// A payload of the given chunks, optionally failing after them.
class ScriptedChunks final : public ChunkIterator {
 public:
  ScriptedChunks(std::vector<Bytes> chunks, bool failAtEnd) : chunks_(std::move(chunks)), failAtEnd_(failAtEnd) {}
  ChunkResult next() override {
    if (index_ < chunks_.size()) return chunks_[index_++];
    if (failAtEnd_) return std::unexpected(ChunkReadError{"/scripted", EIO, {}});
    return std::nullopt;
  }

 private:
  std::vector<Bytes> chunks_;
  std::size_t index_ = 0;
  bool failAtEnd_;
};

LFOPutPayload Payload(std::uint32_t size, std::vector<Bytes> chunks, bool failAtEnd = false) {
  auto message = LFOPutPayload::init(42, 1, 0, LFOChecksumType::crc32, size, [chunks, failAtEnd] {
    return std::make_unique<ScriptedChunks>(chunks, failAtEnd);
  });
  EXPECT_TRUE(message.has_value());
  return std::move(*message);
}

struct Pulled {
  std::vector<Bytes> pieces;
  std::optional<PieceError> error;
};

Pulled Pull(const CloudProtoMessage& message) {
  Pulled out;
  auto pieces = MessagePieces(message);
  for (;;) {
    auto piece = pieces->next();
    if (!piece) {
      out.error = piece.error();
      return out;
    }
    if (!*piece) return out;
    out.pieces.push_back(std::move(**piece));
  }
}

TEST(PieceStream, APayloadGoesOutChunkByChunkThenItsDigest) {
  const Pulled pulled = Pull(Payload(3, {{'a'}, {'b', 'c'}}));
  ASSERT_FALSE(pulled.error.has_value());
  ASSERT_EQ(pulled.pieces.size(), 4u);
  EXPECT_EQ(pulled.pieces[0].size(), 29u);
  EXPECT_EQ(pulled.pieces[1], Bytes{'a'});
  EXPECT_EQ(pulled.pieces[2], (Bytes{'b', 'c'}));
  EXPECT_EQ(pulled.pieces[3], (Bytes{0xC2, 0x41, 0x24, 0x35}));

  LFOPutRequest request;
  request.fileName = {'n'};
  const Pulled fixed = Pull(request);
  ASSERT_EQ(fixed.pieces.size(), 2u);
  EXPECT_EQ(fixed.pieces[0].size(), 58u);
  EXPECT_EQ(fixed.pieces[1], Bytes{'n'});
}

TEST(PieceStream, APayloadOfAnotherSizeOrAFailedReadEndsTheMessageWithAnError) {
  struct Row {
    const char* name;
    std::uint32_t size;
    std::vector<Bytes> chunks;
    bool failAtEnd;
    std::size_t piecesBeforeError;
    PieceError error;
  } rows[] = {
      {"short", 4, {{'a', 'b', 'c'}}, false, 2, PayloadSizeMismatch{42, 4, 3}},
      {"long", 2, {{'a'}, {'b', 'c'}}, false, 2, PayloadSizeMismatch{42, 2, 3}},
      {"read error", 3, {{'a'}}, true, 2, ChunkReadError{"/scripted", EIO, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CloudTesting::CapturedLog log;
    const Pulled pulled = Pull(Payload(row.size, row.chunks, row.failAtEnd));
    EXPECT_EQ(pulled.pieces.size(), row.piecesBeforeError) << "no byte past the announced size, no digest";
    ASSERT_TRUE(pulled.error.has_value());
    EXPECT_EQ(*pulled.error, row.error);
    EXPECT_TRUE(log.Contains("Unexpected payload size: uploadID=42 expected=" + std::to_string(row.size)));

    // The joined encoding fails the same way: no bytes at all, never a header that announces bytes
    // other than the ones after it.
    CloudTesting::CapturedLog joinedLog;
    EXPECT_EQ(Payload(row.size, row.chunks, row.failAtEnd).allNetworkData(), Bytes{});
    EXPECT_TRUE(joinedLog.Contains("Failed to encode LFOPutPayload(upload 42"));
  }
  // A payload that reads whole is joined from the same pieces.
  EXPECT_EQ(Payload(3, {{'a'}, {'b', 'c'}}).allNetworkData().size(), 29u + 3 + 4);
}

}  // namespace

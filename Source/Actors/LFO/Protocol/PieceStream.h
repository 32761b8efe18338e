#pragma once
// A message as the byte pieces a sender writes one after the other. A payload message's pieces are
// read from its payload only as they are pulled, and its size is held to the message's payloadSize:
// a payload that runs past it fails before the extra bytes go out, one that ends short fails before
// the digest, so the peer never gets a message whose size field lies.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"

namespace LFO {

// Counts the payload bytes of one encoding; when released, logs a count other than the expected one.
class PayloadSizeValidator {
 public:
  PayloadSizeValidator(std::uint64_t uploadID, std::uint32_t expectedSize)
      : uploadID(uploadID), expectedSize(expectedSize) {}
  ~PayloadSizeValidator();
  PayloadSizeValidator(const PayloadSizeValidator&) = delete;
  PayloadSizeValidator& operator=(const PayloadSizeValidator&) = delete;

  const std::uint64_t uploadID;
  const std::uint32_t expectedSize;
  std::int64_t actualSize = 0;
};

struct PayloadSizeMismatch {
  std::uint64_t uploadID = 0;
  std::uint32_t expected = 0;
  std::int64_t actual = 0;  // bytes seen when the mismatch was found
  friend bool operator==(const PayloadSizeMismatch&, const PayloadSizeMismatch&) = default;
};

using PieceError = std::variant<ChunkReadError, PayloadSizeMismatch>;
using PieceResult = std::expected<std::optional<Bytes>, PieceError>;

std::string Describe(const PieceError& error);

class PieceStream {
 public:
  virtual ~PieceStream() = default;
  // The next piece, none after the last, or the error that ends the message.
  virtual PieceResult next() = 0;
};

// The pieces of `message`; a payload message's come from its payload sequence, lazily.
std::unique_ptr<PieceStream> MessagePieces(const CloudProtoMessage& message);

}  // namespace LFO

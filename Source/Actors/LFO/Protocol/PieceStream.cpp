#include "Source/Actors/LFO/Protocol/PieceStream.h"

#include "CoreUtils/Log.h"

namespace LFO {

namespace {

class FixedPieces final : public PieceStream {
 public:
  explicit FixedPieces(NetworkData data) : data_(std::move(data)) {}
  PieceResult next() override {
    if (index_ >= data_.PieceCount()) return std::nullopt;
    const ByteView piece = data_.Piece(index_++);
    return Bytes(piece.begin(), piece.end());
  }

 private:
  NetworkData data_;
  std::size_t index_ = 0;
};

class PayloadPieces final : public PieceStream {
 public:
  explicit PayloadPieces(const LFOPutPayload& message)
      : validator_(message.uploadID, message.payloadSize),
        digester_(make(message.checksumType)),
        chunks_(message.payload ? message.payload() : nullptr) {
    message.WriteFixed(fixed_.data());
  }

  PieceResult next() override {
    switch (step_) {
      case Step::fixed:
        step_ = Step::payload;
        return Bytes(fixed_.begin(), fixed_.end());
      case Step::payload: {
        ChunkResult chunk = chunks_ ? chunks_->next() : ChunkResult(std::nullopt);
        if (!chunk) return Fail(chunk.error());
        if (!*chunk) {
          if (validator_.actualSize != validator_.expectedSize) return Fail(Mismatch());
          step_ = Step::digest;
          return next();
        }
        validator_.actualSize += static_cast<std::int64_t>((*chunk)->size());
        if (validator_.actualSize > validator_.expectedSize) return Fail(Mismatch());
        digester_->update(**chunk);
        return std::move(*chunk);
      }
      case Step::digest:
        step_ = Step::done;
        return digester_->finalize();
      case Step::done:
        break;
    }
    return std::nullopt;
  }

 private:
  enum class Step { fixed, payload, digest, done };

  PayloadSizeMismatch Mismatch() const { return {validator_.uploadID, validator_.expectedSize, validator_.actualSize}; }
  PieceResult Fail(PieceError error) {
    step_ = Step::done;
    chunks_.reset();
    return std::unexpected(std::move(error));
  }

  PayloadSizeValidator validator_;
  std::unique_ptr<Digester> digester_;
  std::unique_ptr<ChunkIterator> chunks_;
  std::array<std::uint8_t, LFOPutPayload::kFixedSize> fixed_{};
  Step step_ = Step::fixed;
};

}  // namespace

PayloadSizeValidator::~PayloadSizeValidator() {
  if (actualSize < 0 || actualSize != expectedSize) {
    Log::error([&] {
      return "Unexpected payload size: uploadID=" + std::to_string(uploadID) +
             " expected=" + std::to_string(expectedSize) + " actual=" + std::to_string(actualSize);
    });
  }
}

std::string Describe(const PieceError& error) {
  if (const auto* read = std::get_if<ChunkReadError>(&error)) return read->description();
  const auto& mismatch = std::get<PayloadSizeMismatch>(error);
  return "payload of upload " + std::to_string(mismatch.uploadID) + " is not its announced " +
         std::to_string(mismatch.expected) + " bytes (" + std::to_string(mismatch.actual) + " so far)";
}

std::unique_ptr<PieceStream> MessagePieces(const CloudProtoMessage& message) {
  if (const auto* payload = message.As<LFOPutPayload>()) return std::make_unique<PayloadPieces>(*payload);
  return std::make_unique<FixedPieces>(message.networkData());
}

}  // namespace LFO

#include "Source/Actors/LFO/Digests/ChunkedQuarantinedFileReader.h"

#include <cerrno>

#include "Source/Engine/Quarantine/QVFQuarantine.h"

namespace LFO {

namespace {

class QuarantinedIterator final : public ChunkIterator {
 public:
  QuarantinedIterator(std::shared_ptr<QVFQuarantineData> data, std::string filename, std::uint32_t chunkSize)
      : data_(std::move(data)), filename_(std::move(filename)), chunkSize_(chunkSize) {}

  ChunkResult next() override {
    if (chunkSize_ == 0) return std::nullopt;
    Bytes chunk(chunkSize_);
    const auto decoded = data_->decodeNext(std::span(chunk));
    if (!decoded) return std::unexpected(ChunkReadError{"quarantined copy of " + filename_, EIO, {}});
    if (*decoded == 0) return std::nullopt;
    chunk.resize(*decoded);
    return chunk;
  }

 private:
  std::shared_ptr<QVFQuarantineData> data_;
  std::string filename_;
  std::uint32_t chunkSize_;
};

}  // namespace

ChunkedQuarantinedFileReader::ChunkedQuarantinedFileReader(Key, std::shared_ptr<QVFQuarantineData> data,
                                                           std::string filename, std::uint32_t chunkSize)
    : data_(std::move(data)), filename_(std::move(filename)), chunkSize_(chunkSize) {}

std::shared_ptr<ChunkedQuarantinedFileReader> ChunkedQuarantinedFileReader::make(const std::optional<SHA256Hash>& hash,
                                                                                 const std::string& filename,
                                                                                 std::uint32_t chunkSize) {
  std::optional<std::vector<std::uint8_t>> hashBytes;
  if (hash) hashBytes = hash->data();
  auto data = QVFQuarantine::shared()->dataForSha256(hashBytes, filename);
  if (data == nullptr) return nullptr;
  return std::make_shared<ChunkedQuarantinedFileReader>(Key{}, std::move(data), filename, chunkSize);
}

std::int64_t ChunkedQuarantinedFileReader::count() const { return static_cast<std::int64_t>(data_->size()); }

std::unique_ptr<ChunkIterator> ChunkedQuarantinedFileReader::makeSequence() const {
  return std::make_unique<QuarantinedIterator>(data_, filename_, chunkSize_);
}

}  // namespace LFO

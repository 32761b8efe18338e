#pragma once
// A file held in the quarantine store as chunked data: its original size, and sequences that decode
// the stored copy chunk by chunk. Every sequence of one reader shares the one quarantined-file reader,
// so a second sequence goes on where the first stopped. A damaged stored copy ends the sequence with
// an error, never as if the file were shorter.

#include <memory>
#include <optional>
#include <string>

#include "Source/Actors/LFO/Digests/ChunkedData.h"
#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"

class QVFQuarantineData;

namespace LFO {

class ChunkedQuarantinedFileReader final : public ChunkedData {
  struct Key {};

 public:
  // None when the store holds no file of this hash (any hash when none is given) and original path.
  static std::shared_ptr<ChunkedQuarantinedFileReader> make(const std::optional<SHA256Hash>& hash,
                                                            const std::string& filename, std::uint32_t chunkSize);
  ChunkedQuarantinedFileReader(Key, std::shared_ptr<QVFQuarantineData> data, std::string filename,
                               std::uint32_t chunkSize);

  std::int64_t count() const override;
  std::unique_ptr<ChunkIterator> makeSequence() const override;

 private:
  std::shared_ptr<QVFQuarantineData> data_;
  std::string filename_;
  std::uint32_t chunkSize_;
};

}  // namespace LFO

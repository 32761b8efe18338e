#pragma once
// A plain file as chunked data: its size when the reader is made, and sequences that each open the
// path anew and read it from the start, chunkSize bytes at a time.

#include <memory>
#include <string>

#include "Source/Actors/LFO/Digests/ChunkedData.h"

namespace LFO {

class ChunkedFileReader final : public ChunkedData {
  struct Key {};

 public:
  // None (logged) when the attributes of the path, symbolic links resolved, cannot be read.
  static std::shared_ptr<ChunkedFileReader> make(const std::string& path, std::uint32_t chunkSize);
  ChunkedFileReader(Key, std::string path, std::int64_t count, std::uint32_t chunkSize);

  std::int64_t count() const override { return count_; }
  const std::string& path() const { return path_; }
  std::uint32_t chunkSize() const { return chunkSize_; }
  // A file that cannot be opened gives a sequence whose first step is the error (logged); a read
  // error ends the sequence with that error; an empty read ends it.
  std::unique_ptr<ChunkIterator> makeSequence() const override;

 private:
  std::string path_;
  std::int64_t count_;
  std::uint32_t chunkSize_;
};

}  // namespace LFO

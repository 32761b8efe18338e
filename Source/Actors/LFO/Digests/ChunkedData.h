#pragma once
// Data presented as its byte count and a lazily read sequence of chunks, so a file of any size is sent
// without being held in memory. A sequence that cannot go on (the file cannot be opened or read) says
// so with an error instead of ending early: an empty or cut sequence would look like a short file.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LFO {

using Bytes = std::vector<std::uint8_t>;

struct ChunkReadError {
  std::string path;
  int error = 0;       // errno
  std::string reason;  // said instead of the errno's text when set (the file changed while it was read)
  std::string description() const;
  friend bool operator==(const ChunkReadError&, const ChunkReadError&) = default;
};

// The next chunk, none at the end, or the error that ends the sequence.
using ChunkResult = std::expected<std::optional<Bytes>, ChunkReadError>;

class ChunkIterator {
 public:
  virtual ~ChunkIterator() = default;
  virtual ChunkResult next() = 0;
};

// A sequence of chunks: each call starts one pass over it.
using ChunkSequence = std::function<std::unique_ptr<ChunkIterator>()>;

// A sequence of the one chunk `bytes` (none when empty).
ChunkSequence OneChunk(std::shared_ptr<const Bytes> bytes);

class ChunkedData {
 public:
  virtual ~ChunkedData() = default;
  virtual std::int64_t count() const = 0;
  virtual std::unique_ptr<ChunkIterator> makeSequence() const = 0;
};

}  // namespace LFO

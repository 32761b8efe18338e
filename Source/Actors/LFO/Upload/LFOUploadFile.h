#pragma once
// The two steps of an attempt that read the file: its size and hash for the put request, and the
// payload reader for the payload message. A quarantined file (flag 0x2) is read from the quarantine
// store. A plain file is opened once per attempt: the size comes from that descriptor, the hash is taken
// through it, and the payload is read through it again and hashed as it goes; a file that changes size
// or content in between fails the payload before its last chunk and digest go out, so the cloud never
// takes bytes other than the ones the request announced.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "Source/Actors/LFO/Digests/ChunkedData.h"
#include "Source/Actors/LFO/Upload/LFOUploadRequest.h"

namespace LFO {

template <class T>
using LFOExtendedResult = std::expected<T, LFOUploadExtendedStatus>;

inline constexpr std::uint32_t kUploadChunkSize = 0x10000;
inline constexpr std::uint64_t kLargestUpload = 0xFFFFFFFF;

class OpenedUploadFile final : public ChunkedData {
  struct Key {};

 public:
  // The regular file at `path` (links followed), opened for reading; putRequestFileOpenError when it
  // cannot be opened or is not a regular file, putRequestFileSizeTooLarge above 0xFFFFFFFF bytes.
  static LFOExtendedResult<std::shared_ptr<OpenedUploadFile>> open(const std::string& path, std::uint32_t chunkSize);
  OpenedUploadFile(Key, int fd, std::string path, std::uint32_t size, std::uint32_t chunkSize);
  ~OpenedUploadFile() override;
  OpenedUploadFile(const OpenedUploadFile&) = delete;
  OpenedUploadFile& operator=(const OpenedUploadFile&) = delete;

  // The size when it was opened.
  std::uint32_t size() const { return size_; }
  // Reads the file whole and hashes it; the payload must later match this hash. A read error or a
  // file that ends early is the reading error. `stopped` is asked before each chunk: once it answers
  // true the hash ends with ECANCELED, so a stop need not wait for a large file to be read through.
  std::expected<SHA256Hash, ChunkReadError> hash(const std::function<bool()>& stopped = {});
  // The size now (-1 when the descriptor cannot be asked).
  std::int64_t count() const override;
  // The bytes from the start up to the size at opening, hashed on the way; the last chunk is given only
  // when the whole matches the hash taken before and the file still has that size.
  std::unique_ptr<ChunkIterator> makeSequence() const override;

 private:
  int fd_;
  std::string path_;
  std::uint32_t size_;
  std::uint32_t chunkSize_;
  SHA256Hash hash_;
};

struct FileSizeAndHash {
  std::uint32_t size = 0;
  SHA256Hash hash;
  // The plain file, kept open for the payload; none for a quarantined file.
  std::shared_ptr<OpenedUploadFile> file;
};

// `stopped` as for OpenedUploadFile::hash.
LFOExtendedResult<FileSizeAndHash> getFileSizeAndHash(const LFOUploadRequest& request,
                                                      const std::function<bool()>& stopped = {});
LFOExtendedResult<std::shared_ptr<ChunkedData>> getPayload(const LFOUploadRequest& request,
                                                           const FileSizeAndHash& prepared);

}  // namespace LFO

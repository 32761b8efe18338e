#pragma once
// The two steps of an attempt that read the file: its size and hash for the put request, and the
// payload reader for the payload message. A quarantined file (flag 0x2) is read from the quarantine
// store. A plain file is opened once per attempt (ChunkedFileReader::open, regular files only): the size
// comes from that descriptor, the hash is taken through it, and the payload is read through it again and
// hashed as it goes; a file that changes size or content in between fails the payload before its last
// chunk and digest go out, so the cloud never takes bytes other than the ones the request announced.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "Source/Actors/LFO/Digests/ChunkedData.h"
#include "Source/Actors/LFO/Digests/ChunkedFileReader.h"
#include "Source/Actors/LFO/Upload/LFOUploadRequest.h"

namespace LFO {

template <class T>
using LFOExtendedResult = std::expected<T, LFOUploadExtendedStatus>;

inline constexpr std::uint32_t kUploadChunkSize = 0x10000;
inline constexpr std::uint64_t kLargestUpload = 0xFFFFFFFF;

// The hash of the whole of `file` as it reads now, which must be its count of bytes (a file that ends
// early or runs on is the reading error). `stopped` is asked before each chunk: once it answers true the
// hash ends with ECANCELED, so a stop need not wait for a large file to be read through.
std::expected<SHA256Hash, ChunkReadError> HashFile(const ChunkedFileReader& file,
                                                   const std::function<bool()>& stopped = {});

struct FileSizeAndHash {
  std::uint32_t size = 0;
  SHA256Hash hash;
  // The plain file, kept open for the payload; none for a quarantined file.
  std::shared_ptr<ChunkedFileReader> file;
};

// `stopped` as for HashFile. A plain file is opened and read on `reader`, and waited for in `leases`
// while another process holds a lease on it (ChunkedFileReader::open).
LFOExtendedResult<FileSizeAndHash> getFileSizeAndHash(const LFOUploadRequest& request,
                                                      const std::function<bool()>& stopped = {},
                                                      std::shared_ptr<BoundedRead::Reader> reader = nullptr,
                                                      Files::LeaseWaits* leases = nullptr);
LFOExtendedResult<std::shared_ptr<ChunkedData>> getPayload(const LFOUploadRequest& request,
                                                           const FileSizeAndHash& prepared);

}  // namespace LFO

#pragma once
// A plain file as chunked data: its size when the reader is made, and sequences that each read it from
// the start, chunkSize bytes at a time. Made from a path (`make`), each sequence opens the path anew;
// opened (`open`), the reader holds one descriptor of a regular file and every sequence reads that same
// file, so a name swapped between two passes (the hash and the payload of an upload) changes nothing.
// An opened reader's walk and open, and each chunk's read, run on a bounded reader of the core
// (BoundedRead): a file system that stopped answering (FUSE, a network file system) holds its caller
// for kReadBound at most, and not at all once that reader is stopped. A file that another process holds
// a write lease on is waited for on the calling thread (Files::LeaseWaits, never on the bounded reader):
// until its holder gives the lease back or the kernel takes it away, within Files::LeaseBreakBound() of
// its own wait, after its turn behind the opens of its owner queued ahead of it (LeaseWaits::kEachWait).

#include <expected>
#include <memory>
#include <string>

#include "Platform/Clock/Clock.h"
#include "Source/Actors/LFO/Digests/ChunkedData.h"
#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/LeaseWaits.h"

namespace LFO {

class ChunkedFileReader final : public ChunkedData, public std::enable_shared_from_this<ChunkedFileReader> {
  struct Key {};

 public:
  // How long an opened reader waits for its walk and open, or for one chunk, before it gives the file up
  // (ETIMEDOUT; ECANCELED once its bounded reader is stopped).
  static constexpr std::uint64_t kReadBound = Platform::TicksFromSeconds(20);
  // None (logged) when the attributes of the path, symbolic links resolved, cannot be read.
  static std::shared_ptr<ChunkedFileReader> make(const std::string& path, std::uint32_t chunkSize);
  // The regular file at `path`, reached as PathWalk reaches it (through no link a user could have put
  // on the path, none at its last component) and opened only once found to be a regular file (a FIFO,
  // device or terminal planted at the path is never opened); the reason when it cannot be opened or is
  // no regular file. The walk, the open and every read of its sequences run on `reader` (one of its own,
  // bounded by kReadBound, when none is given). A leased file is waited for in `leases` (one of its own
  // when none is given), whose Stop ends the wait at once; one its owner's queue of lease waits has no
  // room for fails as a file that cannot be opened.
  static std::expected<std::shared_ptr<ChunkedFileReader>, std::string> open(
      const std::string& path, std::uint32_t chunkSize, std::shared_ptr<BoundedRead::Reader> reader = nullptr,
      Files::LeaseWaits* leases = nullptr);
  ChunkedFileReader(Key, std::string path, std::int64_t count, std::uint32_t chunkSize, int fd,
                    std::shared_ptr<BoundedRead::Reader> reader = nullptr);
  ~ChunkedFileReader() override;
  ChunkedFileReader(const ChunkedFileReader&) = delete;
  ChunkedFileReader& operator=(const ChunkedFileReader&) = delete;

  std::int64_t count() const override { return count_; }
  const std::string& path() const { return path_; }
  std::uint32_t chunkSize() const { return chunkSize_; }
  // The file's size now (-1 when it cannot be asked), for a reader whose count must still hold.
  std::int64_t sizeNow() const;
  // Whether the opened file is the one of this device and inode.
  bool isFile(std::uint64_t device, std::uint64_t inode) const;
  // A file that cannot be opened gives a sequence whose first step is the error (logged); a read
  // error ends the sequence with that error; an empty read ends it.
  std::unique_ptr<ChunkIterator> makeSequence() const override;

 private:
  std::string path_;
  std::int64_t count_;
  std::uint32_t chunkSize_;
  int fd_;                                       // -1: made from the path
  std::shared_ptr<BoundedRead::Reader> reader_;  // an opened reader's
};

}  // namespace LFO

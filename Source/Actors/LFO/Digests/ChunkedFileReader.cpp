#include "Source/Actors/LFO/Digests/ChunkedFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "CoreUtils/Log.h"
#include "Source/Core/Files/PathWalk.h"

namespace LFO {

namespace {

class OneChunkIterator final : public ChunkIterator {
 public:
  explicit OneChunkIterator(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  ChunkResult next() override {
    if (bytes_ == nullptr || bytes_->empty()) return std::nullopt;
    auto chunk = std::make_optional(*bytes_);
    bytes_.reset();
    return chunk;
  }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

// The errno of a bounded read that did not run to its end.
int ErrorOf(NTSTATUS status) {
  switch (status) {
    case STATUS_IO_TIMEOUT:
      return ETIMEDOUT;
    case STATUS_CANCELLED:
      return ECANCELED;
    default:
      return EAGAIN;  // every reader is held by reads in flight
  }
}

// One chunk read from `offset`: `chunk` cut to the bytes read (none at the end), or the read's errno.
// A short read is not the end of the file: only an empty read is.
struct ChunkRead {
  Bytes chunk;
  int error = 0;
};

void ReadChunk(int fd, std::uint64_t offset, ChunkRead& read) {
  std::size_t filled = 0;
  while (filled < read.chunk.size()) {
    const ssize_t got =
        ::pread(fd, read.chunk.data() + filled, read.chunk.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      read.error = errno;
      return;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  read.chunk.resize(filled);
}

// Reads a file from the start through a descriptor: its own, opened from the path, or the reader's (on
// its bounded reader).
class FileIterator final : public ChunkIterator {
 public:
  FileIterator(std::string path, std::uint32_t chunkSize) : path_(std::move(path)), chunkSize_(chunkSize) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      openError_ = errno;
      Log::warn("Failed to obtain FileHandle for path: " + path_);
    }
    ownsFd_ = fd_ >= 0;
  }
  // `owner` keeps the shared descriptor open while this sequence reads it, and while a read of it that
  // `reader` gave up on still runs.
  FileIterator(std::string path, std::uint32_t chunkSize, int sharedFd, std::shared_ptr<const void> owner,
               std::shared_ptr<BoundedRead::Reader> reader)
      : path_(std::move(path)),
        chunkSize_(chunkSize),
        fd_(sharedFd),
        owner_(std::move(owner)),
        reader_(std::move(reader)) {}
  ~FileIterator() override { Close(); }
  FileIterator(const FileIterator&) = delete;
  FileIterator& operator=(const FileIterator&) = delete;

  ChunkResult next() override {
    if (openError_ != 0) return std::unexpected(ChunkReadError{path_, openError_, {}});
    if (fd_ < 0 || chunkSize_ == 0) return std::nullopt;
    // A read given up on may still run: what it fills is its own until it ended.
    auto read = std::make_shared<ChunkRead>();
    read->chunk.resize(chunkSize_);
    NTSTATUS status = STATUS_SUCCESS;
    if (reader_ == nullptr) {
      ReadChunk(fd_, offset_, *read);
    } else {
      status = reader_->Run([read, fd = fd_, offset = offset_, owner = owner_] { ReadChunk(fd, offset, *read); });
    }
    if (const int error = status == STATUS_SUCCESS ? read->error : ErrorOf(status); error != 0) {
      Close();
      return std::unexpected(ChunkReadError{path_, error, {}});
    }
    if (read->chunk.empty()) {
      Close();
      return std::nullopt;
    }
    offset_ += read->chunk.size();
    return std::move(read->chunk);
  }

 private:
  void Close() {
    if (ownsFd_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  std::uint32_t chunkSize_;
  int fd_ = -1;
  bool ownsFd_ = false;
  std::shared_ptr<const void> owner_;
  std::shared_ptr<BoundedRead::Reader> reader_;
  int openError_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace

std::string ChunkReadError::description() const {
  if (!reason.empty()) return "Failed to read " + path + ": " + reason;
  return "Failed to read " + path + ": " + std::strerror(error) + " (errno=" + std::to_string(error) + ")";
}

ChunkSequence OneChunk(std::shared_ptr<const Bytes> bytes) {
  return [bytes = std::move(bytes)] { return std::make_unique<OneChunkIterator>(bytes); };
}

ChunkedFileReader::ChunkedFileReader(Key, std::string path, std::int64_t count, std::uint32_t chunkSize, int fd,
                                     std::shared_ptr<BoundedRead::Reader> reader)
    : path_(std::move(path)), count_(count), chunkSize_(chunkSize), fd_(fd), reader_(std::move(reader)) {}

ChunkedFileReader::~ChunkedFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<ChunkedFileReader> ChunkedFileReader::make(const std::string& path, std::uint32_t chunkSize) {
  char resolvedBuffer[PATH_MAX];
  const char* resolved = ::realpath(path.c_str(), resolvedBuffer);
  const std::string resolvedPath = resolved != nullptr ? std::string(resolved) : path;
  struct stat attributes {};
  if (resolved == nullptr || ::stat(resolvedPath.c_str(), &attributes) != 0) {
    const int error = errno;
    Log::error("Failed to retrieve attributes of item at resolvedPath=" + resolvedPath + " path=" + path +
               " error=" + std::strerror(error));
    return nullptr;
  }
  return std::make_shared<ChunkedFileReader>(Key{}, path, static_cast<std::int64_t>(attributes.st_size), chunkSize, -1);
}

std::expected<std::shared_ptr<ChunkedFileReader>, std::string> ChunkedFileReader::open(
    const std::string& path, std::uint32_t chunkSize, std::shared_ptr<BoundedRead::Reader> reader,
    Files::LeaseWaits* leases) {
  if (reader == nullptr) reader = std::make_shared<BoundedRead::Reader>(kReadBound);
  // Shared with the walk, which may end after it was given up on (its descriptors are closed then).
  struct Opened {
    std::expected<PathWalk::Fd, int> file = std::unexpected(EIO);
    struct stat attributes {};
    PathWalk::Fd leased;  // the checked entry of a file answered as leased
  };
  auto opened = std::make_shared<Opened>();
  const NTSTATUS status = reader->Run(
      [opened, path] { opened->file = PathWalk::OpenRegularFile(path, &opened->attributes, &opened->leased); });
  // The lease is waited for here, once the walk has ended: a reader held for the kernel's break time
  // would be one of the few reads in flight that every other file needs. The bound counts the open's
  // own wait, and its turn behind the opens of its owner ahead of it apart: a holder who takes the
  // leases of files queued ahead again makes each of them a whole break time late.
  if (status == STATUS_SUCCESS && !opened->file && opened->leased) {
    std::optional<Files::LeaseWaits> own;
    if (leases == nullptr) leases = &own.emplace();
    opened->file = leases->OpenWithin(std::move(opened->leased), Files::LeaseBreakBound(), &opened->attributes,
                                      Files::LeaseWaits::Bound::kEachWait);
  }
  if (status != STATUS_SUCCESS || !opened->file) {
    const int error = status != STATUS_SUCCESS ? ErrorOf(status) : opened->file.error();
    if (error == EISDIR || error == EINVAL) return std::unexpected(std::string("Not a regular file"));
    return std::unexpected(std::string("Open failed: ") + std::strerror(error));
  }
  return std::make_shared<ChunkedFileReader>(Key{}, path, static_cast<std::int64_t>(opened->attributes.st_size),
                                             chunkSize, opened->file->release(), std::move(reader));
}

std::int64_t ChunkedFileReader::sizeNow() const {
  struct stat attributes {};
  const int result = fd_ >= 0 ? ::fstat(fd_, &attributes) : ::stat(path_.c_str(), &attributes);
  return result == 0 ? static_cast<std::int64_t>(attributes.st_size) : -1;
}

bool ChunkedFileReader::isFile(std::uint64_t device, std::uint64_t inode) const {
  struct stat attributes {};
  return fd_ >= 0 && ::fstat(fd_, &attributes) == 0 && S_ISREG(attributes.st_mode) &&
         static_cast<std::uint64_t>(attributes.st_dev) == device &&
         static_cast<std::uint64_t>(attributes.st_ino) == inode;
}

std::unique_ptr<ChunkIterator> ChunkedFileReader::makeSequence() const {
  if (fd_ >= 0) return std::make_unique<FileIterator>(path_, chunkSize_, fd_, shared_from_this(), reader_);
  return std::make_unique<FileIterator>(path_, chunkSize_);
}

}  // namespace LFO

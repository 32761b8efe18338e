#include "Source/Actors/LFO/Digests/ChunkedFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CoreUtils/Log.h"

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

class FileIterator final : public ChunkIterator {
 public:
  FileIterator(std::string path, std::uint32_t chunkSize) : path_(std::move(path)), chunkSize_(chunkSize) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      openError_ = errno;
      Log::warn("Failed to obtain FileHandle for path: " + path_);
    }
  }
  ~FileIterator() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileIterator(const FileIterator&) = delete;
  FileIterator& operator=(const FileIterator&) = delete;

  ChunkResult next() override {
    if (openError_ != 0) return std::unexpected(ChunkReadError{path_, openError_, {}});
    if (fd_ < 0 || chunkSize_ == 0) return std::nullopt;
    Bytes chunk(chunkSize_);
    std::size_t filled = 0;
    // A short read is not the end of the file: only an empty read is.
    while (filled < chunk.size()) {
      const ssize_t got = ::read(fd_, chunk.data() + filled, chunk.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        return std::unexpected(ChunkReadError{path_, error, {}});
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled == 0) {
      ::close(fd_);
      fd_ = -1;
      return std::nullopt;
    }
    chunk.resize(filled);
    return chunk;
  }

 private:
  std::string path_;
  std::uint32_t chunkSize_;
  int fd_ = -1;
  int openError_ = 0;
};

}  // namespace

std::string ChunkReadError::description() const {
  if (!reason.empty()) return "Failed to read " + path + ": " + reason;
  return "Failed to read " + path + ": " + std::strerror(error) + " (errno=" + std::to_string(error) + ")";
}

ChunkSequence OneChunk(std::shared_ptr<const Bytes> bytes) {
  return [bytes = std::move(bytes)] { return std::make_unique<OneChunkIterator>(bytes); };
}

ChunkedFileReader::ChunkedFileReader(Key, std::string path, std::int64_t count, std::uint32_t chunkSize)
    : path_(std::move(path)), count_(count), chunkSize_(chunkSize) {}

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
  return std::make_shared<ChunkedFileReader>(Key{}, path, static_cast<std::int64_t>(attributes.st_size), chunkSize);
}

std::unique_ptr<ChunkIterator> ChunkedFileReader::makeSequence() const {
  return std::make_unique<FileIterator>(path_, chunkSize_);
}

}  // namespace LFO

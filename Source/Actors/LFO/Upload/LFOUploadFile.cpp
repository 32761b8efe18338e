#include "Source/Actors/LFO/Upload/LFOUploadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CoreUtils/Log.h"
#include "Source/Actors/LFO/Digests/ChunkedQuarantinedFileReader.h"
#include "Source/Actors/LFO/Digests/Digester.h"
#include "Source/Engine/Quarantine/QVFQuarantine.h"

namespace LFO {

namespace {

// Fills `buffer` from `offset`; short only at the end of the file.
std::expected<std::size_t, int> ReadAt(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

std::int64_t SizeOf(int fd) {
  struct stat attributes {};
  if (::fstat(fd, &attributes) != 0) return -1;
  return static_cast<std::int64_t>(attributes.st_size);
}

ChunkReadError Changed(const std::string& path, std::string what) {
  return ChunkReadError{.path = path, .error = EIO, .reason = std::move(what)};
}

class VerifiedFileIterator final : public ChunkIterator {
 public:
  VerifiedFileIterator(int fd, std::string path, std::uint32_t size, std::uint32_t chunkSize, SHA256Hash expected)
      : fd_(fd), path_(std::move(path)), size_(size), chunkSize_(chunkSize), expected_(expected) {}

  ChunkResult next() override {
    if (done_) return std::nullopt;
    const std::uint64_t wanted = std::min<std::uint64_t>(chunkSize_, size_ - offset_);
    Bytes chunk(static_cast<std::size_t>(wanted));
    const auto got = ReadAt(fd_, chunk, offset_);
    if (!got) return Fail(ChunkReadError{.path = path_, .error = got.error(), .reason = {}});
    if (*got < wanted) {
      return Fail(Changed(path_, "the file ended after " + std::to_string(offset_ + *got) + " of its " +
                                     std::to_string(size_) + " bytes while it was sent"));
    }
    hasher_.update(chunk);
    offset_ += wanted;
    if (offset_ < size_) return chunk;
    // The last chunk goes only when the whole is what the request announced.
    done_ = true;
    if (SizeOf(fd_) != size_) return Fail(Changed(path_, "the file changed size while it was sent"));
    const Bytes digest = hasher_.finalize();
    if (!std::equal(digest.begin(), digest.end(), expected_.hash.begin())) {
      return Fail(Changed(path_, "the file changed while it was sent (its SHA-256 differs from the announced one)"));
    }
    if (chunk.empty()) return std::nullopt;
    return chunk;
  }

 private:
  ChunkResult Fail(ChunkReadError error) {
    done_ = true;
    Log::error([&] { return error.description(); });
    return std::unexpected(std::move(error));
  }

  int fd_;
  std::string path_;
  std::uint32_t size_;
  std::uint32_t chunkSize_;
  SHA256Hash expected_;
  SHA256Hasher hasher_;
  std::uint64_t offset_ = 0;
  bool done_ = false;
};

}  // namespace

OpenedUploadFile::OpenedUploadFile(Key, int fd, std::string path, std::uint32_t size, std::uint32_t chunkSize)
    : fd_(fd), path_(std::move(path)), size_(size), chunkSize_(chunkSize == 0 ? kUploadChunkSize : chunkSize) {}

OpenedUploadFile::~OpenedUploadFile() { ::close(fd_); }

LFOExtendedResult<std::shared_ptr<OpenedUploadFile>> OpenedUploadFile::open(const std::string& path,
                                                                            std::uint32_t chunkSize) {
  // Non-blocking, so that a FIFO or device planted at the path cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat attributes {};
  const int error = fd < 0 ? errno : (::fstat(fd, &attributes) != 0 ? errno : 0);
  if (fd < 0 || error != 0 || !S_ISREG(attributes.st_mode)) {
    if (fd >= 0) ::close(fd);
    Log::error([&] { return "Failed to open file for put request. filename=" + path; });
    Log::error([&] { return error != 0 ? std::string("Open failed: ") + std::strerror(error) : "Not a regular file"; });
    return std::unexpected(LFOUploadExtendedStatus::putRequestFileOpenError);
  }
  if (attributes.st_size < 0 || static_cast<std::uint64_t>(attributes.st_size) > kLargestUpload) {
    ::close(fd);
    Log::error([&] { return "File is too large to upload. Size=" + std::to_string(attributes.st_size); });
    return std::unexpected(LFOUploadExtendedStatus::putRequestFileSizeTooLarge);
  }
  return std::make_shared<OpenedUploadFile>(Key{}, fd, path, static_cast<std::uint32_t>(attributes.st_size),
                                            chunkSize);
}

std::expected<SHA256Hash, ChunkReadError> OpenedUploadFile::hash(const std::function<bool()>& stopped) {
  SHA256Hasher hasher;
  Bytes chunk(chunkSize_);
  for (std::uint64_t offset = 0; offset < size_;) {
    if (stopped && stopped()) return std::unexpected(ChunkReadError{.path = path_, .error = ECANCELED, .reason = {}});
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, size_ - offset));
    const auto got = ReadAt(fd_, std::span(chunk).first(wanted), offset);
    if (!got) return std::unexpected(ChunkReadError{.path = path_, .error = got.error(), .reason = {}});
    if (*got < wanted) {
      return std::unexpected(Changed(path_, "the file ended after " + std::to_string(offset + *got) + " of its " +
                                                std::to_string(size_) + " bytes"));
    }
    hasher.update(std::span(chunk).first(wanted));
    offset += wanted;
  }
  const Bytes digest = hasher.finalize();
  std::copy(digest.begin(), digest.end(), hash_.hash.begin());
  return hash_;
}

std::int64_t OpenedUploadFile::count() const { return SizeOf(fd_); }

std::unique_ptr<ChunkIterator> OpenedUploadFile::makeSequence() const {
  return std::make_unique<VerifiedFileIterator>(fd_, path_, size_, chunkSize_, hash_);
}

LFOExtendedResult<FileSizeAndHash> getFileSizeAndHash(const LFOUploadRequest& request,
                                                      const std::function<bool()>& stopped) {
  if (request.fileIsQuarantined()) {
    std::optional<Bytes> hash;
    if (request.sha256Hash) hash = request.sha256Hash->data();
    const auto info = QVFQuarantine::shared()->infoForSha256(hash, request.filename);
    if (info == nullptr) {
      Log::error("Quarantined file not found.");
      return std::unexpected(LFOUploadExtendedStatus::putRequestGetQuarantinedFilesError);
    }
    const auto recorded = SHA256Hash::init(info->sha256());
    if (!recorded) {
      Log::error([&] {
        std::string text = "Invalid SHA256Hash: ";
        for (std::uint8_t byte : info->sha256()) text += std::to_string(byte) + " ";
        return text;
      });
      return std::unexpected(LFOUploadExtendedStatus::requestStateInvalid);
    }
    if (info->size() > kLargestUpload) return std::unexpected(LFOUploadExtendedStatus::putRequestFileSizeTooLarge);
    return FileSizeAndHash{.size = static_cast<std::uint32_t>(info->size()), .hash = *recorded, .file = nullptr};
  }
  auto file = OpenedUploadFile::open(request.filename, kUploadChunkSize);
  if (!file) return std::unexpected(file.error());
  const auto hash = (*file)->hash(stopped);
  if (!hash) {
    if (hash.error().error == ECANCELED) return std::unexpected(LFOUploadExtendedStatus::putRequestHashError);
    Log::error([&] { return "Failed to hash file for put request: " + hash.error().description(); });
    return std::unexpected(LFOUploadExtendedStatus::putRequestHashError);
  }
  return FileSizeAndHash{.size = (*file)->size(), .hash = *hash, .file = *file};
}

LFOExtendedResult<std::shared_ptr<ChunkedData>> getPayload(const LFOUploadRequest& request,
                                                           const FileSizeAndHash& prepared) {
  if (request.fileIsQuarantined()) {
    auto reader = ChunkedQuarantinedFileReader::make(request.sha256Hash, request.filename, kUploadChunkSize);
    if (reader == nullptr) {
      Log::error([&] { return "Quarantined file not found. filename=" + request.filename; });
      return std::unexpected(LFOUploadExtendedStatus::putRequestGetQuarantinedFilesError);
    }
    return reader;
  }
  if (prepared.file == nullptr) {
    Log::error("Failed to open file for put payload.");
    return std::unexpected(LFOUploadExtendedStatus::putPayloadFileOpenError);
  }
  // The request announced the size at opening; a file that has another size now is not sent.
  const std::int64_t now = prepared.file->count();
  if (now != prepared.size) {
    Log::error([&] {
      return "File changed size since it was hashed for put request. filename=" + request.filename +
             " announced=" + std::to_string(prepared.size) + " now=" + std::to_string(now);
    });
    return std::unexpected(LFOUploadExtendedStatus::putPayloadFileSizeError);
  }
  return prepared.file;
}

}  // namespace LFO

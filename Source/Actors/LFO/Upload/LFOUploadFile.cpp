#include "Source/Actors/LFO/Upload/LFOUploadFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CoreUtils/Log.h"
#include "Source/Actors/LFO/Digests/ChunkedQuarantinedFileReader.h"
#include "Source/Actors/LFO/Digests/Digester.h"
#include "Source/Engine/Quarantine/QVFQuarantine.h"

namespace LFO {

namespace {

ChunkReadError Changed(const std::string& path, std::string what) {
  return ChunkReadError{.path = path, .error = EIO, .reason = std::move(what)};
}

std::string EndedEarly(std::uint64_t read, std::uint32_t size) {
  return "the file ended after " + std::to_string(read) + " of its " + std::to_string(size) + " bytes";
}

// The payload of a plain file: the reader's chunks up to the size announced, hashed on the way; the last
// chunk is given only when the whole matches the hash taken before and the file still has that size.
class VerifiedIterator final : public ChunkIterator {
 public:
  VerifiedIterator(std::shared_ptr<const ChunkedFileReader> file, std::uint32_t size, SHA256Hash expected)
      : file_(std::move(file)), chunks_(file_->makeSequence()), size_(size), expected_(expected) {}

  ChunkResult next() override {
    if (done_) return std::nullopt;
    ChunkResult chunk = chunks_->next();
    if (!chunk) return Fail(std::move(chunk.error()));
    if (!*chunk) {
      if (offset_ < size_) return Fail(Changed(file_->path(), EndedEarly(offset_, size_) + " while it was sent"));
      return Verified(std::nullopt);
    }
    offset_ += (*chunk)->size();
    if (offset_ > size_) return Fail(Changed(file_->path(), "the file changed size while it was sent"));
    hasher_.update(**chunk);
    if (offset_ < size_) return chunk;
    // The last chunk goes only when nothing follows it and the whole is what the request announced.
    ChunkResult after = chunks_->next();
    if (!after) return Fail(std::move(after.error()));
    if (*after) return Fail(Changed(file_->path(), "the file changed size while it was sent"));
    return Verified(std::move(*chunk));
  }

 private:
  ChunkResult Verified(std::optional<Bytes> last) {
    done_ = true;
    if (file_->sizeNow() != size_) return Fail(Changed(file_->path(), "the file changed size while it was sent"));
    const Bytes digest = hasher_.finalize();
    if (!std::equal(digest.begin(), digest.end(), expected_.hash.begin())) {
      return Fail(
          Changed(file_->path(), "the file changed while it was sent (its SHA-256 differs from the announced one)"));
    }
    return last;
  }

  ChunkResult Fail(ChunkReadError error) {
    done_ = true;
    Log::error([&] { return error.description(); });
    return std::unexpected(std::move(error));
  }

  std::shared_ptr<const ChunkedFileReader> file_;
  std::unique_ptr<ChunkIterator> chunks_;
  std::uint32_t size_;
  SHA256Hash expected_;
  SHA256Hasher hasher_;
  std::uint64_t offset_ = 0;
  bool done_ = false;
};

// A plain file as the payload that its put request announced.
class VerifiedFile final : public ChunkedData {
 public:
  VerifiedFile(std::shared_ptr<const ChunkedFileReader> file, std::uint32_t size, SHA256Hash hash)
      : file_(std::move(file)), size_(size), hash_(hash) {}
  std::int64_t count() const override { return size_; }
  std::unique_ptr<ChunkIterator> makeSequence() const override {
    return std::make_unique<VerifiedIterator>(file_, size_, hash_);
  }

 private:
  std::shared_ptr<const ChunkedFileReader> file_;
  std::uint32_t size_;
  SHA256Hash hash_;
};

}  // namespace

std::expected<SHA256Hash, ChunkReadError> HashFile(const ChunkedFileReader& file,
                                                   const std::function<bool()>& stopped) {
  SHA256Hasher hasher;
  std::uint64_t read = 0;
  const auto chunks = file.makeSequence();
  for (;;) {
    if (read < static_cast<std::uint64_t>(file.count()) && stopped && stopped()) {
      return std::unexpected(ChunkReadError{.path = file.path(), .error = ECANCELED, .reason = {}});
    }
    ChunkResult chunk = chunks->next();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    read += (*chunk)->size();
    if (read > static_cast<std::uint64_t>(file.count())) {
      return std::unexpected(Changed(file.path(), "the file grew past its " + std::to_string(file.count()) + " bytes"));
    }
    hasher.update(**chunk);
  }
  if (read < static_cast<std::uint64_t>(file.count())) {
    return std::unexpected(Changed(file.path(), EndedEarly(read, static_cast<std::uint32_t>(file.count()))));
  }
  const Bytes digest = hasher.finalize();
  SHA256Hash hash;
  std::copy(digest.begin(), digest.end(), hash.hash.begin());
  return hash;
}

LFOExtendedResult<FileSizeAndHash> getFileSizeAndHash(const LFOUploadRequest& request,
                                                      const std::function<bool()>& stopped,
                                                      std::shared_ptr<BoundedRead::Reader> reader,
                                                      Files::LeaseWaits* leases) {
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
  // Get's check is not known any more (pushed out of the bounded table, or taken by an earlier request
  // for the same file): nothing opened now could be shown to be the file checked, so nothing is sent.
  if (request.mustBeChecked() && !request.checkedFile) {
    Log::error([&] { return "Failed to open file for put request. filename=" + request.filename; });
    Log::error("The file checked when the upload was asked for is not known");
    return std::unexpected(LFOUploadExtendedStatus::putRequestFileOpenError);
  }
  auto file = ChunkedFileReader::open(request.filename, kUploadChunkSize, std::move(reader), leases);
  if (!file) {
    Log::error([&] { return "Failed to open file for put request. filename=" + request.filename; });
    Log::error([&] { return file.error(); });
    return std::unexpected(LFOUploadExtendedStatus::putRequestFileOpenError);
  }
  // Only the file that the asking command checked: not what a name swapped since then leads to.
  if (request.checkedFile && !(*file)->isFile(request.checkedFile->device, request.checkedFile->inode)) {
    Log::error([&] { return "Failed to open file for put request. filename=" + request.filename; });
    Log::error("The file opened is not the one checked when the upload was asked for");
    return std::unexpected(LFOUploadExtendedStatus::putRequestFileOpenError);
  }
  if ((*file)->count() < 0 || static_cast<std::uint64_t>((*file)->count()) > kLargestUpload) {
    Log::error([&] { return "File is too large to upload. Size=" + std::to_string((*file)->count()); });
    return std::unexpected(LFOUploadExtendedStatus::putRequestFileSizeTooLarge);
  }
  const auto hash = HashFile(**file, stopped);
  if (!hash) {
    if (hash.error().error == ECANCELED) return std::unexpected(LFOUploadExtendedStatus::putRequestHashError);
    Log::error([&] { return "Failed to hash file for put request: " + hash.error().description(); });
    return std::unexpected(LFOUploadExtendedStatus::putRequestHashError);
  }
  return FileSizeAndHash{.size = static_cast<std::uint32_t>((*file)->count()), .hash = *hash, .file = *file};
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
  const std::int64_t now = prepared.file->sizeNow();
  if (now != prepared.size) {
    Log::error([&] {
      return "File changed size since it was hashed for put request. filename=" + request.filename +
             " announced=" + std::to_string(prepared.size) + " now=" + std::to_string(now);
    });
    return std::unexpected(LFOUploadExtendedStatus::putPayloadFileSizeError);
  }
  return std::make_shared<VerifiedFile>(prepared.file, prepared.size, prepared.hash);
}

}  // namespace LFO

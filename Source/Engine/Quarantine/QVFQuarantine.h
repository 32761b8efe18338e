#pragma once
// Read access to quarantined files for the object layer: QVFQuarantine finds a quarantined file by its
// SHA-256 and original path, QVFQuarantineInfo describes it, QVFQuarantineData reads its original bytes
// back chunk by chunk (the stored copy is decoded on the way; the file is never held whole).
//
// Typical use, e.g. to send a quarantined file:
//   auto data = QVFQuarantine::shared()->dataForSha256(hash, "/Users/a/file.bin");
//   if (!data) ...;                       // not quarantined (or the stored copy is unreadable)
//   std::uint64_t total = data->size();   // the original size
//   while (auto chunk = data->decodeNext(0x10000)) send(*chunk);
// or, into a buffer of the caller's, telling a failure from the end:
//   auto n = data->decodeNext(std::span(buffer));  // 0 at the end, an error when the copy is damaged

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QVFQuarantineInfo {
 public:
  static std::shared_ptr<QVFQuarantineInfo> initWithSha256(std::vector<std::uint8_t> sha256, std::uint64_t size);

  const std::vector<std::uint8_t>& sha256() const { return sha256_; }
  // The original size, from the data file's header.
  std::uint64_t size() const { return size_; }

  // The same object, or an info with equal hash and size.
  bool isEqual(const std::shared_ptr<const QVFQuarantineInfo>& other) const;
  bool isEqualToQuarantineInfo(const QVFQuarantineInfo& other) const;
  // The hash of `sha256` XOR `size`.
  std::size_t hash() const;

  QVFQuarantineInfo(std::vector<std::uint8_t> sha256, std::uint64_t size) : sha256_(std::move(sha256)), size_(size) {}

 private:
  std::vector<std::uint8_t> sha256_;
  std::uint64_t size_;
};

class QVFQuarantineData {
 public:
  enum class Error {
    readFailed,  // the stored copy could not be read
    readShort,   // the stored copy holds fewer bytes than its header states
  };

  // Takes over `fileHandle` (an open data file positioned after its 12-byte header, or -1); `size` is
  // the original size. totalBytesRead starts at 0.
  static std::shared_ptr<QVFQuarantineData> initWithFileHandle(int fileHandle, std::uint64_t size);
  ~QVFQuarantineData();
  QVFQuarantineData(const QVFQuarantineData&) = delete;
  QVFQuarantineData& operator=(const QVFQuarantineData&) = delete;

  int fileHandle() const { return fileHandle_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t totalBytesRead() const { return totalBytesRead_; }
  void setTotalBytesRead(std::uint64_t value) { totalBytesRead_ = value; }

  // The next at most `length` original bytes, or nullopt at the end or when reading fails (then
  // totalBytesRead is unchanged and the same call may be tried again).
  std::optional<std::vector<std::uint8_t>> decodeNext(std::uint32_t length);
  // The next original bytes into `buffer` (at most its size): their count, 0 at the end.
  std::expected<std::size_t, Error> decodeNext(std::span<std::uint8_t> buffer);

  QVFQuarantineData(int fileHandle, std::uint64_t size) : fileHandle_(fileHandle), size_(size) {}

 private:
  int fileHandle_;
  std::uint64_t size_;
  std::uint64_t totalBytesRead_ = 0;
};

class QVFQuarantine {
 public:
  // The process's instance.
  static const std::shared_ptr<QVFQuarantine>& shared();

  // The first quarantined file (in the store's listing order) of this hash whose original path equals
  // `originalPath` ignoring case; with no hash, among all quarantined files. nullptr when there is none,
  // the hash is not 32 bytes, or the stored copy's header is unreadable.
  std::shared_ptr<QVFQuarantineInfo> infoForSha256(const std::optional<std::vector<std::uint8_t>>& sha256,
                                                   const std::string& originalPath) const;
  std::shared_ptr<QVFQuarantineData> dataForSha256(const std::optional<std::vector<std::uint8_t>>& sha256,
                                                   const std::string& originalPath) const;
};

#include "Source/Engine/Quarantine/QVFQuarantine.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>

#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Strings/Utf.h"

namespace {

// Opens the data file of the first match; the descriptor (owned by the caller), the size and the
// record's hash. False when nothing matched or the path or hash cannot be used.
bool OpenFirstMatch(const std::optional<std::vector<std::uint8_t>>& sha256, const std::string& originalPath,
                    int* descriptor, std::uint64_t* size, std::vector<std::uint8_t>* hash) {
  std::size_t units = 0;
  if (!NT_SUCCESS(QvUtf8ToUtf16(originalPath.data(), originalPath.size(), nullptr, 0, &units)) ||
      units * sizeof(char16_t) > UNICODE_STRING_MAX_BYTES) {
    return false;
  }
  std::u16string wide(units, u'\0');
  if (!NT_SUCCESS(QvUtf8ToUtf16(originalPath.data(), originalPath.size(), wide.data(), wide.size(), &units))) {
    return false;
  }
  const auto bytes = static_cast<std::uint16_t>(units * sizeof(char16_t));
  const UNICODE_STRING path{bytes, bytes, wide.data()};
  SIZED_BUFFER filter{};
  if (sha256) filter = {static_cast<std::uint32_t>(sha256->size()), const_cast<std::uint8_t*>(sha256->data())};
  std::uint8_t found[kQuarantineHashLength];
  if (!NT_SUCCESS(OpenQuarantinedData(sha256 ? &filter : nullptr, &path, descriptor, size, found))) return false;
  hash->assign(found, found + kQuarantineHashLength);
  return true;
}

}  // namespace

std::shared_ptr<QVFQuarantineInfo> QVFQuarantineInfo::initWithSha256(std::vector<std::uint8_t> sha256,
                                                                     std::uint64_t size) {
  return std::make_shared<QVFQuarantineInfo>(std::move(sha256), size);
}

bool QVFQuarantineInfo::isEqual(const std::shared_ptr<const QVFQuarantineInfo>& other) const {
  return other != nullptr && (other.get() == this || isEqualToQuarantineInfo(*other));
}

bool QVFQuarantineInfo::isEqualToQuarantineInfo(const QVFQuarantineInfo& other) const {
  return sha256_ == other.sha256_ && size_ == other.size_;
}

std::size_t QVFQuarantineInfo::hash() const {
  const std::string_view bytes(reinterpret_cast<const char*>(sha256_.data()), sha256_.size());
  return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(size_);
}

std::shared_ptr<QVFQuarantineData> QVFQuarantineData::initWithFileHandle(int fileHandle, std::uint64_t size) {
  return std::make_shared<QVFQuarantineData>(fileHandle, size);
}

QVFQuarantineData::~QVFQuarantineData() {
  if (fileHandle_ >= 0) close(fileHandle_);
}

std::expected<std::size_t, QVFQuarantineData::Error> QVFQuarantineData::decodeNext(std::span<std::uint8_t> buffer) {
  if (totalBytesRead_ >= size_ || buffer.empty()) return 0;
  const std::uint64_t remaining = size_ - totalBytesRead_;
  const std::size_t n = remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
  // Read by offset, not from the descriptor's position: a failed or short read leaves nothing out of
  // step, and the next call reads the same bytes again.
  std::size_t done = 0;
  while (done < n) {
    const auto offset = static_cast<off_t>(kQuarantineDataHeaderSize + totalBytesRead_ + done);
    const ssize_t got = pread(fileHandle_, buffer.data() + done, n - done, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error::readFailed);
    if (got == 0) return std::unexpected(Error::readShort);
    done += static_cast<std::size_t>(got);
  }
  QuarantineXor(buffer.data(), n);
  totalBytesRead_ += n;
  return n;
}

std::optional<std::vector<std::uint8_t>> QVFQuarantineData::decodeNext(std::uint32_t length) {
  if (totalBytesRead_ >= size_) return std::nullopt;
  const std::uint64_t remaining = size_ - totalBytesRead_;
  std::vector<std::uint8_t> chunk(remaining < length ? static_cast<std::size_t>(remaining) : length);
  const auto read = decodeNext(std::span<std::uint8_t>(chunk));
  if (!read || *read != chunk.size()) return std::nullopt;
  return chunk;
}

const std::shared_ptr<QVFQuarantine>& QVFQuarantine::shared() {
  static const std::shared_ptr<QVFQuarantine> instance = std::make_shared<QVFQuarantine>();
  return instance;
}

std::shared_ptr<QVFQuarantineInfo> QVFQuarantine::infoForSha256(const std::optional<std::vector<std::uint8_t>>& sha256,
                                                               const std::string& originalPath) const {
  int descriptor = -1;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> hash;
  if (!OpenFirstMatch(sha256, originalPath, &descriptor, &size, &hash)) return nullptr;
  close(descriptor);
  return QVFQuarantineInfo::initWithSha256(std::move(hash), size);
}

std::shared_ptr<QVFQuarantineData> QVFQuarantine::dataForSha256(const std::optional<std::vector<std::uint8_t>>& sha256,
                                                               const std::string& originalPath) const {
  int descriptor = -1;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> hash;
  if (!OpenFirstMatch(sha256, originalPath, &descriptor, &size, &hash)) return nullptr;
  return QVFQuarantineData::initWithFileHandle(descriptor, size);
}

#include "Source/Actors/LFO/Download/DownloadTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CoreUtils/QVMLockedTemporaries.h"
#include "Source/Actors/LFO/Digests/Digester.h"

namespace LFO {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

int OpenDirectory(const std::string& directory) {
  return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t length, int* error) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::string_view kTemporaryPrefix = ".download-";
constexpr std::string_view kTemporarySuffix = ".part";

bool IsTemporaryName(std::string_view name) {
  return QVMIsLockedTemporaryName(name, kTemporaryPrefix, kTemporarySuffix);
}

// Removes the temporaries that no live download holds (see QVMLockedTemporaries.h).
void RemoveStaleTemporaries(int dir) {
  if (auto stale = QVMListNames(dir, IsTemporaryName)) QVMRemoveUnheldTemporaries(dir, *stale);
}

}  // namespace

std::string Describe(const DownloadFileError& error) {
  using Case = DownloadFileError::Case;
  std::string text;
  switch (error.kind) {
    case Case::invalidName:
      return "invalidTargetFileName(" + error.name + ")";
    case Case::openDirectory:
      text = "failedToOpenInstallDirectory";
      break;
    case Case::createTemporary:
      text = "failedToCreateFile";
      break;
    case Case::write:
      text = "failedToWriteFile";
      break;
    case Case::sync:
      text = "failedToSyncFile";
      break;
    case Case::rename:
      text = "failedToRenameFile";
      break;
  }
  return text + "(" + error.name + ", " + std::strerror(error.code) + ")";
}

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         !IsTemporaryName(name);
}

bool TargetFileMatches(const std::string& directory, std::string_view name, std::span<const std::uint8_t> sha256) {
  if (!IsPlainFileName(name)) return false;
  const int dir = OpenDirectory(directory);
  if (dir < 0) return false;
  const int fd = ::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return false;
  struct stat st {};
  bool matches = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    SHA256Hasher hasher;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        const Bytes digest = hasher.finalize();
        matches = digest.size() == sha256.size() && std::equal(digest.begin(), digest.end(), sha256.begin());
        break;
      }
      hasher.update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
  }
  ::close(fd);
  return matches;
}

std::expected<std::unique_ptr<DownloadTarget>, DownloadFileError> DownloadTarget::create(const std::string& directory,
                                                                                         std::string_view name) {
  const std::string target(name);
  if (!IsPlainFileName(name))
    return std::unexpected(DownloadFileError{DownloadFileError::Case::invalidName, 0, target});
  const int dir = OpenDirectory(directory);
  if (dir < 0) return std::unexpected(DownloadFileError{DownloadFileError::Case::openDirectory, errno, directory});
  RemoveStaleTemporaries(dir);
  std::string temporary;
  const int fd = QVMCreateLockedTemporary(dir, kTemporaryPrefix, kTemporarySuffix, 0644, temporary);
  if (fd >= 0) return std::make_unique<DownloadTarget>(Key{}, dir, fd, target, std::move(temporary));
  const int error = errno;
  ::close(dir);
  return std::unexpected(DownloadFileError{DownloadFileError::Case::createTemporary, error, target});
}

DownloadTarget::DownloadTarget(Key, int directoryFd, int fd, std::string name, std::string temporaryName)
    : directoryFd_(directoryFd), fd_(fd), name_(std::move(name)), temporaryName_(std::move(temporaryName)) {}

DownloadTarget::~DownloadTarget() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlinkat(directoryFd_, temporaryName_.c_str(), 0);
  ::close(directoryFd_);
}

std::optional<DownloadFileError> DownloadTarget::write(std::span<const std::uint8_t> bytes) {
  int error = 0;
  if (fd_ < 0) return DownloadFileError{DownloadFileError::Case::write, EBADF, name_};
  if (!WriteAll(fd_, bytes.data(), bytes.size(), &error))
    return DownloadFileError{DownloadFileError::Case::write, error, name_};
  return std::nullopt;
}

std::optional<DownloadFileError> DownloadTarget::commit() {
  if (fd_ < 0) return DownloadFileError{DownloadFileError::Case::sync, EBADF, name_};
  if (::fsync(fd_) != 0) return DownloadFileError{DownloadFileError::Case::sync, errno, name_};
  // Renamed while still open, so the lock keeps a sweep of another download away until the end.
  if (::renameat(directoryFd_, temporaryName_.c_str(), directoryFd_, name_.c_str()) != 0) {
    return DownloadFileError{DownloadFileError::Case::rename, errno, name_};
  }
  committed_ = true;
  ::close(fd_);
  fd_ = -1;
  // The rename is durable once the directory is; a failure here leaves the whole new file in place.
  ::fsync(directoryFd_);
  return std::nullopt;
}

}  // namespace LFO

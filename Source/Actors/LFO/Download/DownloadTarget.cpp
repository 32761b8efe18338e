#include "Source/Actors/LFO/Download/DownloadTarget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Source/Actors/LFO/Digests/Digester.h"

namespace LFO {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr int kTemporaryAttempts = 16;

int OpenDirectory(const std::string& directory) {
  return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string RandomSuffix() {
  std::uint8_t bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness the name is still unique enough to try: O_EXCL refuses any clash.
    const auto fallback = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    std::memcpy(bytes, &fallback, sizeof bytes);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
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
constexpr std::size_t kRandomDigits = 16;

bool IsTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kRandomDigits + kTemporarySuffix.size()) return false;
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view digits = name.substr(kTemporaryPrefix.size(), kRandomDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporaries that no live download holds: each live one is locked by its writer (a lock
// the kernel drops when the writer's process ends, however it ends), so one that can be locked was
// left behind by a download that was killed or crashed.
void RemoveStaleTemporaries(int dir) {
  const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (IsTemporaryName(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named)) {
      ::unlinkat(dir, name.c_str(), 0);
    }
    ::close(fd);
  }
}

// Opens a new exclusive temporary in `dir`, locked for as long as it is open (see RemoveStaleTemporaries).
int CreateTemporary(int dir, std::string& name, int& error) {
  error = EEXIST;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    name = std::string(kTemporaryPrefix) + RandomSuffix() + std::string(kTemporarySuffix);
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = errno;
      if (error != EEXIST) return -1;
      continue;
    }
    // A sweep that ran between the creation and the lock may have taken the name: then try another.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    error = locked ? EEXIST : errno;
    struct stat opened {
    }, named{};
    const bool ours = ::fstat(fd, &opened) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      SameFile(opened, named);
    if (locked && ours) return fd;
    if (!locked && ours && error != EWOULDBLOCK) ::unlinkat(dir, name.c_str(), 0);  // no locks here at all
    ::close(fd);
  }
  return -1;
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
  int error = 0;
  const int fd = CreateTemporary(dir, temporary, error);
  if (fd >= 0) return std::make_unique<DownloadTarget>(Key{}, dir, fd, target, std::move(temporary));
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

#include "CoreUtils/QVMLockedTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kRandomDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr int kCreateAttempts = 16;

std::string RandomDigits() {
  std::uint8_t bytes[kRandomDigits / 2] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness the name is still worth trying: O_EXCL refuses a clash.
    const auto fallback = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    std::memcpy(bytes, &fallback, sizeof bytes);
  }
  std::string digits;
  for (std::uint8_t b : bytes) {
    digits.push_back(kHexDigits[b >> 4]);
    digits.push_back(kHexDigits[b & 0xF]);
  }
  return digits;
}

// Whether `fd` is still the file `name` names in `directory` (not taken away or put back meanwhile).
bool StillNamed(int directory, const std::string& name, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::expected<std::vector<std::string>, int> QVMListNames(int directory,
                                                          const std::function<bool(std::string_view)>& wanted) {
  const int listFd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listFd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && (!wanted || wanted(name))) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

bool QVMIsLockedTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + kRandomDigits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return name.substr(prefix.size(), kRandomDigits).find_first_not_of(kHexDigits) == std::string_view::npos;
}

void QVMRemoveUnheldTemporaries(int directory, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    struct stat named {};
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        StillNamed(directory, name, fd)) {
      ::unlinkat(directory, name.c_str(), 0);
    }
    ::close(fd);
  }
}

int QVMCreateLockedTemporary(int directory, std::string_view prefix, std::string_view suffix, mode_t mode,
                             std::string& name) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    name = std::string(prefix) + RandomDigits() + std::string(suffix);
    const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      error = errno;
      if (error != EEXIST) break;
      continue;
    }
    // Another writer's sweep may take the name between the creation and the lock: then try another.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const int lockError = errno;
    const bool ours = StillNamed(directory, name, fd);
    if (locked && ours) return fd;
    if (!locked && lockError != EWOULDBLOCK) {
      // No locks in this folder at all: without one the temporary could be swept from its live writer.
      if (ours) ::unlinkat(directory, name.c_str(), 0);
      ::close(fd);
      errno = lockError;
      return -1;
    }
    ::close(fd);
  }
  errno = error;
  return -1;
}

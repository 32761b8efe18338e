#include "Modules/QvControlAgent/Update/UpdateTemporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

namespace QvControlAgent::UpdateTemporary {
namespace {

constexpr std::string_view kPrefix = ".update-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kRandomDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr int kCreateAttempts = 16;
// The earlier writer's names: the destination, ".", and six of these.
constexpr std::size_t kEarlierRandomLength = 6;
constexpr std::string_view kEarlierRandomCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTemporaryName(std::string_view name, std::string_view destinationName) {
  if (name.size() == kPrefix.size() + kRandomDigits + kSuffix.size() && name.starts_with(kPrefix) &&
      name.ends_with(kSuffix)) {
    return name.substr(kPrefix.size(), kRandomDigits).find_first_not_of(kHexDigits) == std::string_view::npos;
  }
  if (destinationName.empty() || name.size() != destinationName.size() + 1 + kEarlierRandomLength) return false;
  if (!name.starts_with(destinationName) || name[destinationName.size()] != '.') return false;
  return name.substr(destinationName.size() + 1).find_first_not_of(kEarlierRandomCharacters) == std::string_view::npos;
}

std::string RandomName() {
  std::uint8_t bytes[kRandomDigits / 2] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness the name is still worth trying: O_EXCL refuses a clash.
    const auto fallback = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(fallback >> (8 * i));
  }
  std::string name(kPrefix);
  for (std::uint8_t b : bytes) {
    name.push_back(kHexDigits[b >> 4]);
    name.push_back(kHexDigits[b & 0xF]);
  }
  name += kSuffix;
  return name;
}

// Whether `fd` is still the file `name` names in `directory` (not taken away or put back meanwhile).
bool StillNamed(int directory, const std::string& name, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

void RemoveStale(int directory, const std::string& destinationName) {
  const int listFd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (IsTemporaryName(entry->d_name, destinationName)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : candidates) {
    // Only a regular file is taken, and only by the name it is known under: a link goes nowhere. Nothing
    // else is even opened: opening a device runs its driver, opening a FIFO releases a waiting writer.
    struct stat named {};
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        StillNamed(directory, name, fd)) {
      ::unlinkat(directory, name.c_str(), 0);
    }
    ::close(fd);
  }
}

int Create(int directory, std::string& name) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    name = RandomName();
    const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
      // No locks in this folder at all: without one the temporary could be swept from a live writer.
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

}  // namespace QvControlAgent::UpdateTemporary

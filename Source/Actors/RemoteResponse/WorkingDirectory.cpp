#include "Source/Actors/RemoteResponse/WorkingDirectory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace WorkingDirectory {
namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

// Splits `path` into its components, "." and empty ones left out.
void PushComponents(std::deque<std::string>& components, const std::string& path) {
  std::deque<std::string> split;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") split.push_back(std::move(part));
    at = slash + 1;
  }
  components.insert(components.begin(), split.begin(), split.end());
}

// Only root can change the folder: owned by root and writable by neither group nor others.
bool OnlyRootChanges(int folder) {
  struct stat info {};
  return ::fstat(folder, &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Replaces `fd` with `next`.
void MoveTo(int& fd, int next) {
  ::close(fd);
  fd = next;
}

}  // namespace

std::expected<int, int> Open(const std::string& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  int fd = ::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::deque<std::string> components;
  PushComponents(components, path);
  int links = 0;
  while (!components.empty()) {
    const std::string name = std::move(components.front());
    components.pop_front();
    const int next = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (next < 0 || ::fstat(next, &info) != 0) {
      const int error = errno;
      if (next >= 0) ::close(next);
      ::close(fd);
      return std::unexpected(error);
    }
    if (S_ISDIR(info.st_mode)) {
      MoveTo(fd, next);
      continue;
    }
    if (!S_ISLNK(info.st_mode) || ++links > kMaxLinks || !OnlyRootChanges(fd)) {
      const int error = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
      ::close(next);
      ::close(fd);
      return std::unexpected(error);
    }
    // The link is read through the descriptor just checked, never by its name again.
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(next, "", target, sizeof target);
    ::close(next);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
      ::close(fd);
      return std::unexpected(length < 0 ? errno : ENAMETOOLONG);
    }
    const std::string text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') {
      const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
      }
      MoveTo(fd, root);
    }
    PushComponents(components, text);
  }
  return fd;
}

}  // namespace WorkingDirectory

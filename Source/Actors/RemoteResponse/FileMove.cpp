#include "Source/Actors/RemoteResponse/FileMove.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "CoreUtils/Log.h"

namespace FileMove {
namespace {

std::expected<void, int> Copy(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return {};
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::unexpected(errno);
      if (put == 0) return std::unexpected(EIO);
      done += put;
    }
  }
}

// A new file in `folder` under a fresh name (kept in `name`), made there and nowhere else.
int CreateTemporary(int folder, std::string* name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    *name = ".rtr-move-";
    for (unsigned char byte : random) *name += kLetters[byte % (sizeof kLetters - 1)];
    const int fd = openat(folder, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Copies the open regular file `from` into `folder` under a temporary name, flushes it and renames it
// to `name` with `flags`. The descriptor of the copy.
std::expected<PathWalk::Fd, int> CopyIntoPlace(int from, int folder, const std::string& name, unsigned flags) {
  std::string temporary;
  PathWalk::Fd to(CreateTemporary(folder, &temporary));
  if (to.get() < 0) return std::unexpected(errno);
  auto written = Copy(from, to.get());
  if (written && fsync(to.get()) != 0) written = std::unexpected(errno);
  if (written && renameat2(folder, temporary.c_str(), folder, name.c_str(), flags) != 0) {
    written = std::unexpected(errno);
  }
  if (!written) {
    unlinkat(folder, temporary.c_str(), 0);
    return std::unexpected(written.error());
  }
  // The new name is made durable before the source goes.
  fsync(folder);
  return to;
}

}  // namespace

std::expected<PathWalk::Fd, int> OpenFolder(const std::string& path) {
  auto parent = PathWalk::OpenParent(path);
  PathWalk::Fd entry;
  if (parent) {
    entry.reset(openat(parent->folder.get(), parent->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!entry || fstat(entry.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISLNK(info.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  } else if (parent.error() == EISDIR) {
    // "/", "." or "..": no entry of a folder, so no link of one.
    auto walked = PathWalk::OpenFolder(path);
    if (!walked) return std::unexpected(walked.error());
    entry = std::move(*walked);
  } else {
    return std::unexpected(parent.error());
  }
  // Opened for reading, so that it can be flushed once a copy is renamed into it.
  PathWalk::Fd folder(openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  return folder;
}

std::expected<Source, int> FindSourceBelow(int top, const std::string& relative) {
  PathWalk::Fd folder(openat(top, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  for (std::size_t at = 0;;) {
    const std::size_t slash = relative.find('/', at);
    std::string part = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return std::unexpected(ENOENT);
    if (slash == std::string::npos) {
      struct stat info {};
      if (fstatat(folder.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
      if (S_ISLNK(info.st_mode)) return std::unexpected(ELOOP);
      if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
      if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
      return Source{std::move(folder), std::move(part)};
    }
    // O_DIRECTORY with O_NOFOLLOW: a link here fails with ENOTDIR.
    PathWalk::Fd next(openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    folder = std::move(next);
    at = slash + 1;
  }
}

std::expected<PathWalk::Fd, int> Move(const Source& source, int folder, const std::string& name, bool replace) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(EINVAL);
  }
  auto from = PathWalk::OpenRegularFileAt(source.folder.get(), source.name, nullptr);
  if (!from) return from;
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(source.folder.get(), source.name.c_str(), folder, name.c_str(), flags) == 0) return from;
  if (errno != EXDEV) return std::unexpected(errno);
  auto copied = CopyIntoPlace(from->get(), folder, name, flags);
  if (!copied) return copied;
  if (unlinkat(source.folder.get(), source.name.c_str(), 0) != 0) {
    const int error = errno;
    Log::error(
        [&] { return "Moved " + source.name + " by a copy, but could not remove it: " + std::to_string(error); });
  }
  return copied;
}

}  // namespace FileMove

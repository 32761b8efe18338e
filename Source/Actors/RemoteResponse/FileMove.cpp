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
std::expected<int, int> CopyIntoPlace(int from, int folder, const std::string& name, unsigned flags) {
  std::string temporary;
  Descriptor to(CreateTemporary(folder, &temporary));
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
  return to.release();
}

}  // namespace

std::expected<int, int> OpenFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> Move(const std::string& source, int folder, const std::string& name, bool replace) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(EINVAL);
  }
  Descriptor from(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (from.get() < 0) return std::unexpected(errno);
  struct stat info {};
  if (fstat(from.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, source.c_str(), folder, name.c_str(), flags) == 0) return from.release();
  if (errno != EXDEV) return std::unexpected(errno);
  auto copied = CopyIntoPlace(from.get(), folder, name, flags);
  if (!copied) return copied;
  if (unlink(source.c_str()) != 0) {
    const int error = errno;
    Log::error([&] { return "Moved " + source + " by a copy, but could not remove it: " + std::to_string(error); });
  }
  return copied;
}

}  // namespace FileMove

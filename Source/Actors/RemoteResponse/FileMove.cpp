#include "Source/Actors/RemoteResponse/FileMove.h"

#include <fcntl.h>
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

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies the open regular file `from` next to `target` under a temporary name, flushes it and renames it
// into place.
std::expected<void, int> CopyIntoPlace(int from, const std::string& target) {
  const std::string directory = DirectoryOf(target);
  std::string temporary = directory + "/.rtr-move-XXXXXX";
  const int to = mkostemp(temporary.data(), O_CLOEXEC);
  if (to < 0) return std::unexpected(errno);
  auto written = Copy(from, to);
  if (written && fsync(to) != 0) written = std::unexpected(errno);
  // A failing close is a write the file system could not keep.
  if (close(to) != 0 && written) written = std::unexpected(errno);
  if (written && rename(temporary.c_str(), target.c_str()) != 0) written = std::unexpected(errno);
  if (!written) {
    unlink(temporary.c_str());
    return written;
  }
  // The new name is made durable before the source goes.
  const int parent = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    fsync(parent);
    close(parent);
  }
  return {};
}

// The regular file `source`, copied into place at `target`.
std::expected<void, int> CopyFileIntoPlace(const std::string& source, const std::string& target) {
  const int from = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return std::unexpected(errno);
  struct stat info {};
  std::expected<void, int> copied;
  if (fstat(from, &info) != 0) {
    copied = std::unexpected(errno);
  } else if (!S_ISREG(info.st_mode)) {
    copied = std::unexpected(EINVAL);
  } else {
    copied = CopyIntoPlace(from, target);
  }
  close(from);
  return copied;
}

}  // namespace

std::expected<void, int> Move(const std::string& source, const std::string& target) {
  if (rename(source.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(errno);
  if (auto copied = CopyFileIntoPlace(source, target); !copied) return copied;
  if (unlink(source.c_str()) != 0) {
    const int error = errno;
    Log::error([&] { return "Moved " + source + " by a copy, but could not remove it: " + std::to_string(error); });
  }
  return {};
}

}  // namespace FileMove

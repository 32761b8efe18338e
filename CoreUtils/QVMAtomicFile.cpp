#include "CoreUtils/QVMAtomicFile.h"

#include "CoreUtils/QVMLockWithin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::expected<std::vector<unsigned char>, int> QVMReadWholeFile(const std::string& path, int flags) {
  // Non-blocking, so that a FIFO at the path is not waited on; only a regular file is read (a FIFO or a
  // device such as /dev/zero could hold the reader for ever or fill its memory).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return std::unexpected(errno);
  std::vector<unsigned char> bytes;
  struct stat info {};
  int refused = 0;
  if (::fstat(fd, &info) != 0) {
    refused = errno;
  } else if (!S_ISREG(info.st_mode)) {
    refused = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  if (refused != 0) {
    ::close(fd);
    return std::unexpected(refused);
  }
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  unsigned char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

int QVMOpenRegularFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string QVMTemporaryPathOf(const std::string& path) { return path + ".tmp"; }

namespace {

// A temporary that only this program's user can open: any other object at the name could be held
// locked by whoever can open it, for as long as they like (a file made by an earlier version or a
// killed writer with a looser mode, another owner's file, a second name of some file). Temporaries
// of this code stay so until they are renamed into place.
bool IsOwnTemporary(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<int, int> QVMOpenLockedTemporary(const std::string& temporary, mode_t mode) {
  // Foreign objects taken away from the name; bounded, so that one put back each time cannot keep a
  // writer here for ever.
  constexpr int kForeignRemovals = 3;
  int foreignRemovals = 0;
  // The name holds something that is not a writer's temporary: a second name of another file (whose
  // content and mode the write would replace), a symbolic link, a FIFO (opening it would wait for a
  // reader), a file others can open. The name goes; whatever it named stays as it was (a descriptor
  // someone holds on it holds nothing of ours any more).
  auto removeForeign = [&]() -> int {
    if (foreignRemovals++ >= kForeignRemovals) return EEXIST;
    return ::unlink(temporary.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  };
  for (;;) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode & 0700);
    if (fd < 0) {
      const int error = errno;
      if (error != ELOOP && error != ENXIO) return std::unexpected(error);
      if (const int removal = removeForeign(); removal != 0) return std::unexpected(removal);
      continue;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    // Not locked, not waited for: taken away while the name still names it.
    if (!IsOwnTemporary(held)) {
      const bool stillNamed = ::lstat(temporary.c_str(), &named) == 0 && SameFile(named, held);
      ::close(fd);
      const int removal = stillNamed ? removeForeign() : (foreignRemovals++ >= kForeignRemovals ? EEXIST : 0);
      if (removal != 0) return std::unexpected(removal);
      continue;
    }
    if (const int locked = QVMLockWithin(fd); locked != 0) {
      ::close(fd);
      return std::unexpected(locked);
    }
    // The writer this one waited for may have renamed the file it opened into place (or removed it):
    // then the name is opened afresh.
    const bool found = ::lstat(temporary.c_str(), &named) == 0;
    if (found && SameFile(named, held)) {
      // What a killed writer left is emptied first.
      if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
      }
      // Only the open had to be non-blocking (a FIFO at the name); writes to the file block as usual.
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (!found && error != ENOENT) return std::unexpected(error);
  }
}

int QVMSyncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

std::expected<void, int> QVMWriteFileAtomically(const std::string& path, std::span<const unsigned char> bytes) {
  const std::string temp = QVMTemporaryPathOf(path);
  const auto opened = QVMOpenLockedTemporary(temp, 0644);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // Removed while still locked, so a writer waiting for the lock opens the name afresh.
  auto fail = [&](int error) -> std::expected<void, int> {
    ::unlink(temp.c_str());
    ::close(fd);
    return std::unexpected(error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // The file's mode only now that it is no temporary any more: a temporary others could open would be
  // a lock they could hold. Root changing its own file's mode does not fail.
  (void)::fchmod(fd, 0644);
  ::close(fd);  // after the rename: the lock is held until the file is in place
  // Without this a power loss could bring back the old directory entry. The new file is in place
  // either way, so a failure here does not undo the write.
  (void)QVMSyncDirectoryOf(path);
  return {};
}

#include "Modules/QvControlAgent/Update/UpdateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLockedTemporaries.h"
#include "Modules/QvControlAgent/Update/UpdateTemporary.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent::UpdateFiles {
namespace {

std::unexpected<AnyError> ErrnoFailure(int errnum, const std::string& path) {
  NSError error = NSError::posix(errnum);
  error.userInfo[NSFilePathErrorKey] = path;
  return failure(SystemError(std::move(error)));
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;  // the caller reports errno: never a stale one, never 0
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and tells whether the close succeeded (a late write error shows here).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Opens the regular file at `realPath` to read, never through a symbolic link (ELOOP). Anything else is
// refused (EINVAL) without being opened: opening a device runs its driver, opening a FIFO releases a
// writer waiting on it. So is a file with a second name (EMLINK): a hard link the scripts module's
// archive made, perhaps through a folder link an earlier update left, to a file that only its folder
// keeps from other users.
int OpenRegular(const std::string& realPath) {
  struct stat named {};
  if (::lstat(realPath.c_str(), &named) != 0) return -1;
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1) {
    errno = S_ISLNK(named.st_mode) ? ELOOP : S_ISREG(named.st_mode) ? EMLINK : EINVAL;
    return -1;
  }
  return QVMOpenRegularFile(realPath, O_NOFOLLOW);
}

// Writes a new temporary file beside `realDestination` with `fill`, flushes it to the disk and renames
// it into place: a full disk leaves the destination as it was, never cut short. What a writer killed
// part-way left in that folder goes first (see UpdateTemporary).
Result<void> WriteReplacing(const std::string& realDestination, const std::string& path, mode_t mode,
                            const auto& fill) {
  const std::filesystem::path destination(realDestination);
  const std::string folder = destination.parent_path().string();
  const std::string name = destination.filename().string();
  Descriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) return ErrnoFailure(errno, path);
  UpdateTemporary::RemoveStale(directory.get(), name);
  std::string temporary;
  Descriptor out(UpdateTemporary::Create(directory.get(), temporary));
  if (out.get() < 0) return ErrnoFailure(errno, path);
  auto fail = [&](int errnum) {
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return ErrnoFailure(errnum, path);
  };
  if (const int errnum = fill(out.get()); errnum != 0) return fail(errnum);
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) return fail(errno);
  // Renamed while still open and locked, so no sweep takes it on the way.
  if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) return fail(errno);
  if (!out.Close()) return ErrnoFailure(errno, path);
  return {};
}

// Deeper than any folder an update brings: a tree deeper still is refused rather than walked.
constexpr int kMaxLinkSweepDepth = 32;

// Removes the symbolic links in the folder open at `folder` and, by the same rule, in its subfolders.
// 0 or the errno value.
int RemoveLinksIn(int folder, int depth) {
  if (depth > kMaxLinkSweepDepth) return ELOOP;
  const auto names = QVMListNames(folder);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(info.st_mode)) {
      if (::unlinkat(folder, name.c_str(), 0) != 0) return errno;
    } else if (S_ISDIR(info.st_mode)) {
      Descriptor sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return errno;
      if (const int error = RemoveLinksIn(sub.get(), depth + 1); error != 0) return error;
    }
  }
  return 0;
}

}  // namespace

Result<void> removeLinks(const std::string& folder) {
  Descriptor top(::open(Platform::SystemPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return ErrnoFailure(errno, folder);
  if (const int error = RemoveLinksIn(top.get(), 0); error != 0) return ErrnoFailure(error, folder);
  return {};
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(Platform::SystemPath(path).c_str(), &info) == 0;
}

Result<void> replace(const std::string& target, const std::string& source) {
  if (::rename(Platform::SystemPath(source).c_str(), Platform::SystemPath(target).c_str()) != 0) {
    return ErrnoFailure(errno, source);
  }
  return {};
}

Result<void> copyReplacing(const std::string& source, const std::string& destination) {
  Descriptor in(OpenRegular(Platform::SystemPath(source)));
  if (in.get() < 0) return ErrnoFailure(errno, source);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return ErrnoFailure(errno, source);
  // Never readable by more than the source is: a second name of a root-only file stays root-only.
  const mode_t mode = info.st_mode & 0644;
  return WriteReplacing(Platform::SystemPath(destination), destination, mode, [&](int out) {
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return 0;
      if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) return errno;
    }
  });
}

Result<void> checkRegular(const std::string& path) {
  Descriptor in(OpenRegular(Platform::SystemPath(path)));
  if (in.get() < 0) return ErrnoFailure(errno, path);
  return {};
}

Result<std::vector<std::uint8_t>> read(const std::string& path) {
  Descriptor in(OpenRegular(Platform::SystemPath(path)));
  if (in.get() < 0) return ErrnoFailure(errno, path);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoFailure(errno, path);
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

Result<void> write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return WriteReplacing(Platform::SystemPath(path), path, 0644,
                        [&](int out) { return WriteAll(out, bytes.data(), bytes.size()) ? 0 : errno; });
}

}  // namespace QvControlAgent::UpdateFiles

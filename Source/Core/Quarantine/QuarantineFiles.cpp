#include "Source/Core/Quarantine/QuarantineFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Identifiers/PlainHash.h"
#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Source/Core/Quarantine/QuarantineInfo.h"
#include "Source/Core/Quarantine/QuarantineLease.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Strings/Utf.h"

namespace QuarantineFiles {

NTSTATUS Utf8(const UNICODE_STRING* text, std::string* out) {
  if (text == nullptr || (text->Buffer == nullptr && text->Length != 0)) return STATUS_INVALID_PARAMETER;
  const std::size_t units = text->Length / sizeof(char16_t);
  for (std::size_t i = 0; i < units; ++i) {
    if (text->Buffer[i] == u'\0') return STATUS_INVALID_PARAMETER;
  }
  std::size_t bytes = 0;
  NTSTATUS status = QvUtf16ToUtf8(text->Buffer, units, nullptr, 0, &bytes);
  if (!NT_SUCCESS(status)) return status;
  try {
    out->assign(bytes, '\0');
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return QvUtf16ToUtf8(text->Buffer, units, out->data(), out->size(), &bytes);
}

bool SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  *folder = path.substr(0, slash + 1);
  *name = path.substr(slash + 1);
  return *name != "." && *name != "..";
}

int OpenFolder(const std::string& folder) {
  // Without its trailing "/": a path ending in "/" has open() follow a link in its last component
  // whatever O_NOFOLLOW says.
  std::size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/') --end;
  try {
    return open(folder.substr(0, end).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

int OpenUserFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  auto walked = PathWalk::OpenFolder(folder);
  if (!walked) {
    errno = walked.error();
    return -1;
  }
  // The walk's O_PATH descriptor cannot be flushed; its "." is that very folder, whatever its name is now.
  return openat(walked->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

namespace {

int Released(std::expected<Fd, int> opened) {
  if (!opened) {
    errno = opened.error();
    return -1;
  }
  return opened->release();
}

}  // namespace

int OpenRegularFile(int folder, const std::string& name, Fd* leased) {
  return Released(PathWalk::OpenRegularFileAt(folder, name, nullptr, leased));
}

int OpenLeasedFile(Fd entry) {
  // Bounded by its own wait and, apart, by its turn: a holder of its owner's files queued ahead may give
  // each lease back and take it again while it is queued, so each of them takes a whole break time once
  // its wait begins; counted from the call, the quarantine would fail behind them.
  Files::LeaseWaits waits;
  return Released(
      waits.OpenWithin(std::move(entry), Files::LeaseBreakBound(), nullptr, Files::LeaseWaits::Bound::kEachWait));
}

namespace {

// ".qv-" and 16 random hexadecimal digits, then `suffix`: a name nobody can guess and create first.
bool RandomName(const char* suffix, std::string* out) {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
  char name[48];
  std::snprintf(name, sizeof name, ".qv-%016llx%s", static_cast<unsigned long long>(random), suffix);
  try {
    *out = name;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Renames `from` to `to` only while `to` is free (EEXIST otherwise). A file system without the
// no-replace rename gets a hard link, which refuses an existing name the same way, and an unlink.
int RenameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to) {
  if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (linkat(fromFolder, from, toFolder, to, 0) != 0) return -1;
  (void)unlinkat(fromFolder, from, 0);
  return 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// Size and modification time: the rename into the private folder itself changes the change time.
bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

constexpr char kAside[] = "file";
constexpr char kPrivateSuffix[] = ".del";

// Moves the file out of the private folder `aside` into `folder` under a new name of its own.
void KeepBeside(int folder, int aside) {
  std::string kept;
  for (int attempt = 0; attempt < 16 && RandomName(".kept", &kept); ++attempt) {
    if (RenameWithoutReplacing(aside, kAside, folder, kept.c_str()) == 0 || errno != EEXIST) return;
  }
}

// Puts the file back from the private folder: at `name` while it is free, else under a new name of its
// own beside it; when neither can be had it stays in the private folder. Never deleted.
void PutBack(int folder, const std::string& name, int aside) {
  if (RenameWithoutReplacing(aside, kAside, folder, name.c_str()) == 0) return;
  KeepBeside(folder, aside);
}

// Removes the private folder `name` of `folder` only while it is the folder `made` describes, and empty.
void RemovePrivateFolder(int folder, const char* name, const struct stat& made) {
  struct stat named {};
  if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, made)) {
    (void)unlinkat(folder, name, AT_REMOVEDIR);
  }
}

// A folder of this process's user that nobody else can enter: the private folder's own check.
bool PrivateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The name RandomName(".del") gives.
bool PrivateFolderName(const char* name) {
  const std::size_t length = std::strlen(name);
  constexpr std::size_t kPrefix = 4, kDigits = 16, kSuffix = sizeof kPrivateSuffix - 1;
  if (length != kPrefix + kDigits + kSuffix || std::memcmp(name, ".qv-", kPrefix) != 0 ||
      std::memcmp(name + kPrefix + kDigits, kPrivateSuffix, kSuffix) != 0) {
    return false;
  }
  for (std::size_t i = kPrefix; i < kPrefix + kDigits; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

void PutBackLeftAside(int folder) {
  // The names first, then the folders: renames while the listing is read may skip or repeat entries.
  std::vector<std::string> names;
  {
    const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* directory = fdopendir(listed);
    if (directory == nullptr) {
      close(listed);
      return;
    }
    try {
      while (const dirent* entry = readdir(directory)) {
        if (PrivateFolderName(entry->d_name)) names.emplace_back(entry->d_name);
      }
    } catch (const std::bad_alloc&) {
      // The folders listed so far are emptied; the rest wait for the next time.
    }
    closedir(directory);
  }
  for (const std::string& name : names) {
    Fd aside(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat made {};
    if (!aside || fstat(aside.get(), &made) != 0 || !PrivateFolder(made)) continue;
    KeepBeside(folder, aside.get());
    RemovePrivateFolder(folder, name.c_str(), made);
  }
}

bool Changed(const struct stat& before, const struct stat& after) {
  return !SameContent(before, after) || before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
         before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
}

namespace {

// What `path` (relative to `folder`) leads to, links followed, resolved with `resolve` (openat2's): an
// O_PATH descriptor, or none with errno set.
Fd Reach(int folder, const char* path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = resolve;
  return Fd(static_cast<int>(syscall(SYS_openat2, folder, path, &how, sizeof how)));
}

}  // namespace

NTSTATUS GoneUnlessReached(int folder, const char* path, const struct stat& copied) {
  Fd reached = Reach(folder, path, RESOLVE_NO_XDEV);
  if (!reached && errno == EXDEV) {
    reached = Reach(folder, path, RESOLVE_CACHED);
    // Not to be followed without waiting (EINVAL: a kernel without cached lookups): not shown gone.
    if (!reached && (errno == EAGAIN || errno == EINVAL)) return STATUS_UNSUCCESSFUL;
  }
  struct stat found {};
  struct statx cached {};
  if (reached && statx(reached.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &cached) == 0) {
    found.st_dev = makedev(cached.stx_dev_major, cached.stx_dev_minor);
    found.st_ino = cached.stx_ino;
  } else if (reached || errno != ENOSYS || fstatat(folder, path, &found, 0) != 0) {  // ENOSYS: before 5.6
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? STATUS_OBJECT_NAME_NOT_FOUND : StatusOf(errno);
  }
  return SameFile(found, copied) ? STATUS_UNSUCCESSFUL : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace {

// STATUS_SUCCESS when `descriptor` holds `size` bytes, from the first to the end, with the SHA-256
// `digest`; STATUS_QV_SHARING_VIOLATION when it holds other bytes, fewer or more; else the failing step's
// status. Never more than `size` bytes and one are read: a writer who can still write (no lease) may make
// the file grow without end while it is read.
NTSTATUS HasDigest(int descriptor, off_t size, const std::uint8_t* digest) {
  Crypto::PlainHash hash;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kQuarantineChunkSize]);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  if (NTSTATUS status = hash.Initialize(QvHashAlgorithmSha256); !NT_SUCCESS(status)) return status;
  off_t offset = 0;
  while (offset <= size) {
    // The byte after the last one is asked for too: any there means the file is longer than its copy.
    const off_t left = size - offset;
    const std::size_t want =
        left < static_cast<off_t>(kQuarantineChunkSize) ? static_cast<std::size_t>(left) + 1 : kQuarantineChunkSize;
    const ssize_t got = pread(descriptor, buffer.get(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return StatusOf(errno);
    if (got == 0) break;
    if (got > left) return STATUS_QV_SHARING_VIOLATION;
    if (NTSTATUS status = hash.Update(buffer.get(), static_cast<std::size_t>(got)); !NT_SUCCESS(status)) {
      return status;
    }
    offset += got;
  }
  if (offset != size) return STATUS_QV_SHARING_VIOLATION;
  std::uint8_t actual[kQuarantineHashLength];
  if (NTSTATUS status = hash.FinalizeInto(actual); !NT_SUCCESS(status)) return status;
  return std::memcmp(actual, digest, sizeof actual) == 0 ? STATUS_SUCCESS : STATUS_QV_SHARING_VIOLATION;
}

// A step of the removal failed with `error`, or moved another file aside (ENOENT). The original counts as
// gone only when its name, looked up through the user's folder opened once, no longer leads to the copied
// file; otherwise the removal failed (whatever the step met: a private folder renamed away or removed by
// the user is not the original gone, nor is another file moved aside once the copied one is back at the
// name, or a link to it there) and is retried.
NTSTATUS GoneOrFailed(int folder, const std::string& name, const struct stat& copied, int error) {
  struct stat now {};
  if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return STATUS_OBJECT_NAME_NOT_FOUND;
  } else if (!SameFile(now, copied)) {
    return GoneUnlessReached(folder, name.c_str(), copied);
  }
  return error == ENOENT || error == ENOTDIR ? STATUS_UNSUCCESSFUL : StatusOf(error);
}

}  // namespace

NTSTATUS RemoveSameFile(int folder, const std::string& name, const struct stat& copied, const std::uint8_t* digest) {
  struct stat now {};
  if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_NAME_NOT_FOUND : StatusOf(errno);
  }
  if (!SameFile(now, copied)) return GoneUnlessReached(folder, name.c_str(), copied);
  if (Changed(copied, now)) return STATUS_QV_SHARING_VIOLATION;
  // Only regular files are copied into quarantine, so only one is ever removed (a folder is not).
  if (!S_ISREG(now.st_mode)) return STATUS_UNSUCCESSFUL;
  QuarantineStepReached(QuarantineStep::OriginalChecked);
  // A look at the file cannot prove its bytes unchanged: its owner, writing, can set the times back.
  // Opened and leased, nobody can write to it until it is gone; its bytes are read again once it is out
  // of everybody else's reach. What is at the name now may be a FIFO: it is not opened. Another file
  // there now (or none) is only moved aside and back below.
  Fd original(OpenRegularFile(folder, name));
  if (!original && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) return StatusOf(errno);
  struct stat opened {};
  const bool copiedOpened = original && fstat(original.get(), &opened) == 0 && SameFile(opened, copied);
  std::optional<ReadLease> lease;
  if (copiedOpened) {
    lease.emplace(original.get());
    // Open for writing: the bytes may change at any moment, so nothing proves them the copy's.
    if (lease->outcome() == ReadLease::Outcome::Refused) return STATUS_QV_SHARING_VIOLATION;
    // A write since the copy that shows in the times is caught before anything is moved.
    if (fstat(original.get(), &opened) != 0) return StatusOf(errno);
    if (Changed(copied, opened)) return STATUS_QV_SHARING_VIOLATION;
  }
  // A new folder only this process's user can write in: nothing can be renamed over the file there.
  // When none can be made (no inode free), the name is not unlinked where it is instead: the user could
  // rename another file over it between the look and the unlink. The removal fails and is retried.
  std::string privateName;
  if (!RandomName(kPrivateSuffix, &privateName)) return StatusOf(errno);
  if (mkdirat(folder, privateName.c_str(), 0700) != 0) return GoneOrFailed(folder, name, copied, errno);
  // The user may rename the new folder away, or put another in its place, before it is opened.
  Fd aside(openat(folder, privateName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!aside) {
    const int error = errno;
    (void)unlinkat(folder, privateName.c_str(), AT_REMOVEDIR);
    return GoneOrFailed(folder, name, copied, error);
  }
  // The folder opened must be one only this process's user can write in: nobody else made it.
  struct stat made {};
  if (fstat(aside.get(), &made) != 0 || !PrivateFolder(made)) return STATUS_ACCESS_DENIED;
  NTSTATUS status = STATUS_SUCCESS;
  // Nothing is replaced in the private folder. Where the file system cannot rename without replacing, a
  // plain rename: a link and an unlink instead would unlink the user's name, which may name another file
  // by then.
  int renamed = renameat2(folder, name.c_str(), aside.get(), kAside, RENAME_NOREPLACE);
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
    renamed = renameat(folder, name.c_str(), aside.get(), kAside);
  }
  if (renamed != 0) {
    // The user may have removed the (empty) private folder since it was opened: the rename into it then
    // fails as if the original were gone, which it is not.
    status = GoneOrFailed(folder, name, copied, errno);
  } else {
    QuarantineStepReached(QuarantineStep::OriginalAside);
    struct stat moved {};
    if (fstatat(aside.get(), kAside, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
      status = StatusOf(errno);
    } else if (!SameFile(moved, copied)) {
      status = STATUS_OBJECT_NAME_NOT_FOUND;  // another file was put at the name
    } else if (!copiedOpened || !SameContent(moved, copied)) {
      // Changed, or back at the name only after another file was opened there: nothing proves its bytes.
      status = STATUS_QV_SHARING_VIOLATION;
    } else {
      // The file aside is the one opened (same device and inode): its bytes are read again, as no time
      // shows every write (a store into a page already written through a shared mapping changes none).
      // Leased, nobody can write after this read; without a lease, a writer who has the file open still
      // can, and the read only catches what was written before it.
      status = HasDigest(original.get(), copied.st_size, digest);
      // Somebody asked to write since the lease was taken: the file is theirs to write, and stays.
      if (NT_SUCCESS(status) && lease->outcome() == ReadLease::Outcome::Held && !lease->Unbroken()) {
        status = STATUS_QV_SHARING_VIOLATION;
      }
    }
    if (NT_SUCCESS(status) && unlinkat(aside.get(), kAside, 0) != 0) status = StatusOf(errno);
    if (!NT_SUCCESS(status)) PutBack(folder, name, aside.get());
    // The user may have put the copied file back at the name once the other one was aside.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = GoneOrFailed(folder, name, copied, ENOENT);
  }
  RemovePrivateFolder(folder, privateName.c_str(), made);
  return status;
}

NTSTATUS StatusOf(int error) {
  switch (error) {
    case ENOENT:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
      return STATUS_QV_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENOMEM:
      return STATUS_INSUFFICIENT_RESOURCES;
    case EEXIST:
      return STATUS_QV_OBJECT_NAME_COLLISION;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

int CreateTemporary(int folder, mode_t mode, std::string* temporary) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!RandomName(".tmp", temporary)) return -1;
    const int fd = openat(folder, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

NTSTATUS CommitTemporary(int folder, int fd, const std::string& temporary, const std::string& name) {
  if (fsync(fd) != 0 || renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    unlinkat(folder, temporary.c_str(), 0);
    return StatusOf(error);
  }
  // The rename itself reaches the disk with the folder (best effort).
  (void)fsync(folder);
  return STATUS_SUCCESS;
}

int CreateUnnamed(int folder, mode_t mode, std::string* temporary) {
  temporary->clear();
  const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  return CreateTemporary(folder, mode, temporary);
}

NTSTATUS CommitNewFile(int folder, int fd, const std::string& temporary, const std::string& name) {
  int linked = fsync(fd);
  if (linked == 0 && temporary.empty()) {
    linked = linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && errno == ENOENT) {
      // Without the capability to link a descriptor itself: through the process's own link to it.
      char link[40];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      linked = linkat(AT_FDCWD, link, folder, name.c_str(), AT_SYMLINK_FOLLOW);
    }
  } else if (linked == 0) {
    linked = RenameWithoutReplacing(folder, temporary.c_str(), folder, name.c_str());
  }
  if (linked != 0) {
    const int error = errno;
    if (!temporary.empty()) unlinkat(folder, temporary.c_str(), 0);
    return StatusOf(error);
  }
  (void)fsync(folder);
  return STATUS_SUCCESS;
}

}  // namespace QuarantineFiles

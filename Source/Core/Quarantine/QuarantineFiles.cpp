#include "Source/Core/Quarantine/QuarantineFiles.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Strings/Utf.h"

namespace QuarantineFiles {

namespace {
std::atomic<std::uint32_t> gTemporaryCounter{0};
}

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

int OpenFolderWithoutLinks(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  Fd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::size_t last = folder.find_last_not_of('/') + 1;  // the end of the last component
  std::size_t start = 1;
  while (current && start < folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    if (end > start) {
      std::string component;
      try {
        component = folder.substr(start, end - start);
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
      }
      if (component == "." || component == "..") {
        errno = EINVAL;
        return -1;
      }
      // Folders on the way need only be searchable (O_PATH); the last one is opened for reading, so that
      // it can be flushed after a rename into it.
      const int access = end >= last ? O_RDONLY : O_PATH;
      current.reset(openat(current.get(), component.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    start = end + 1;
  }
  return current.release();
}

NTSTATUS UnlinkSameFile(int folder, const std::string& name, dev_t device, ino_t inode) {
  struct stat now {};
  if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_NAME_NOT_FOUND : StatusOf(errno);
  }
  if (now.st_dev != device || now.st_ino != inode) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (unlinkat(folder, name.c_str(), 0) == 0) return STATUS_SUCCESS;
  return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : StatusOf(errno);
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
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

int CreateTemporary(int folder, mode_t mode, std::string* temporary) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".qv-%d-%u.tmp", static_cast<int>(getpid()),
                  gTemporaryCounter.fetch_add(1, std::memory_order_relaxed));
    try {
      *temporary = suffix;
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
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

}  // namespace QuarantineFiles

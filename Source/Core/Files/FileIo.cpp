#include "Source/Core/Files/FileIo.h"

#include "Source/Core/Files/PathText.h"

#include "NtCompat/FileTime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

std::uint64_t FileTime(const timespec& t) {
  if (t.tv_sec < 0) return QV_FILETIME_UNIX_EPOCH;
  return QvFileTimeFromPosix(static_cast<std::uint64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec));
}

}  // namespace

NTSTATUS QvOpenFile(const UNICODE_STRING* path, std::uint32_t access, std::uint32_t flags, int* descriptor) {
  if (descriptor != nullptr) *descriptor = -1;
  Files::Utf8Path text;
  NTSTATUS status = text.Set(path);
  if (!NT_SUCCESS(status)) return status;
  return QvOpenFileAnsi(text.c_str(), access, flags, descriptor);
}

NTSTATUS QvOpenFileAnsi(const char* path, std::uint32_t access, std::uint32_t flags, int* descriptor) {
  if (descriptor == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
  *descriptor = -1;
  int mode;
  switch (access) {
    case QV_FILE_ACCESS_READ:
      mode = O_RDONLY;
      break;
    case QV_FILE_ACCESS_WRITE:
      mode = O_WRONLY;
      break;
    case QV_FILE_ACCESS_READ_WRITE:
      mode = O_RDWR;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if ((flags & ~QV_FILE_FLAGS_ACCEPTED) != 0) return STATUS_INVALID_PARAMETER;
  if ((flags & QV_FILE_FLAG_TRUNCATE) != 0 && (access & QV_FILE_ACCESS_WRITE) == 0) return STATUS_ACCESS_DENIED;
  if ((flags & QV_FILE_FLAG_CREATE) != 0) mode |= O_CREAT;
  if ((flags & QV_FILE_FLAG_TRUNCATE) != 0) mode |= O_TRUNC;
  // Descriptors never leak into the programs the daemon runs. The open does not wait: a FIFO left at
  // the path would hold the caller until some writer came, and its reads could wait as long, so a FIFO
  // is refused; for anything else the descriptor blocks as usual.
  int fd;
  do {
    fd = open(path, mode | O_CLOEXEC | O_NONBLOCK, 0660);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL;
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISFIFO(info.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return STATUS_UNSUCCESSFUL;
  }
  if ((flags & QV_FILE_FLAG_APPEND) != 0 && lseek(fd, 0, SEEK_END) < 0) {
    close(fd);
    return STATUS_UNSUCCESSFUL;
  }
  *descriptor = fd;
  return STATUS_SUCCESS;
}

NTSTATUS QvGetFileSize(int descriptor, std::uint64_t* size) {
  if (size == nullptr) return STATUS_INVALID_PARAMETER;
  off_t position = lseek(descriptor, 0, SEEK_CUR);
  if (position < 0) return STATUS_UNSUCCESSFUL;
  off_t end = lseek(descriptor, 0, SEEK_END);
  if (end < 0) return STATUS_UNSUCCESSFUL;
  if (lseek(descriptor, position, SEEK_SET) < 0) return STATUS_UNSUCCESSFUL;
  *size = static_cast<std::uint64_t>(end);
  return STATUS_SUCCESS;
}

NTSTATUS QvGetFilePointer(int descriptor, std::uint64_t* position) {
  if (position == nullptr) return STATUS_INVALID_PARAMETER;
  off_t p = lseek(descriptor, 0, SEEK_CUR);
  if (p < 0) return STATUS_UNSUCCESSFUL;
  *position = static_cast<std::uint64_t>(p);
  return STATUS_SUCCESS;
}

NTSTATUS QvSetFilePointer(int descriptor, std::int64_t offset, std::uint32_t origin) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin > QV_FILE_END) return STATUS_INVALID_PARAMETER;
  return lseek(descriptor, offset, kWhence[origin]) < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS QvReadFile(int descriptor, void* buffer, std::size_t size, std::size_t* count) {
  if (count != nullptr) *count = 0;
  if (buffer == nullptr && size != 0) return STATUS_INVALID_PARAMETER;
  ssize_t n;
  do {
    n = read(descriptor, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return STATUS_UNSUCCESSFUL;
  if (count != nullptr) *count = static_cast<std::size_t>(n);
  return STATUS_SUCCESS;
}

NTSTATUS QvWriteFile(int descriptor, const void* data, std::size_t size, std::size_t* count) {
  if (count != nullptr) *count = 0;
  if (data == nullptr && size != 0) return STATUS_INVALID_PARAMETER;
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(descriptor, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (count != nullptr) *count = done;
      return STATUS_UNSUCCESSFUL;
    }
    done += static_cast<std::size_t>(n);
  }
  if (count != nullptr) *count = done;
  return STATUS_SUCCESS;
}

NTSTATUS QvCloseFile(int descriptor) {
  // close is not retried after EINTR: the descriptor is released either way on Linux.
  return close(descriptor) == 0 || errno == EINTR ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS QvDeleteFile(const UNICODE_STRING* path) {
  Files::Utf8Path text;
  NTSTATUS status = text.Set(path);
  if (!NT_SUCCESS(status)) return status;
  if (unlink(text.c_str()) == 0) return STATUS_SUCCESS;
  // A file that is already gone is told apart from one that could not be deleted.
  if (errno == ENOENT) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (errno == ENOTDIR) return STATUS_OBJECT_PATH_NOT_FOUND;
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS QvGetFileAttributes(int descriptor, _UNIX_ATTRS* attributes) {
  if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return STATUS_UNSUCCESSFUL;
  attributes->Uid = st.st_uid;
  attributes->Gid = st.st_gid;
  attributes->Mode = static_cast<std::uint16_t>(st.st_mode);
  return STATUS_SUCCESS;
}

NTSTATUS QvSetFileAttributes(int descriptor, const _UNIX_ATTRS* attributes) {
  if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
  if (fchown(descriptor, attributes->Uid, attributes->Gid) != 0) return STATUS_UNSUCCESSFUL;
  if (fchmod(descriptor, attributes->Mode) != 0) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS QvGetFileTimes(const UNICODE_STRING* path, std::uint64_t* accessTime, std::uint64_t* modificationTime,
                        std::uint64_t* changeTime) {
  Files::Utf8Path text;
  NTSTATUS status = text.Set(path);
  if (!NT_SUCCESS(status)) return status;
  struct stat st {};
  if (stat(text.c_str(), &st) != 0) return STATUS_UNSUCCESSFUL;
  if (accessTime != nullptr) *accessTime = FileTime(st.st_atim);
  if (modificationTime != nullptr) *modificationTime = FileTime(st.st_mtim);
  if (changeTime != nullptr) *changeTime = FileTime(st.st_ctim);
  return STATUS_SUCCESS;
}

#include "Source/Core/Files/Directory.h"

#include "Source/Core/Files/PathText.h"
#include "Source/Core/Strings/StringHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

NTSTATUS MakeDirectory(const char* path) {
  if (mkdir(path, 0700) == 0) return STATUS_SUCCESS;
  if (errno != EEXIST) return STATUS_UNSUCCESSFUL;
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS QvOpenDirectory(const UNICODE_STRING* path, QV_DIRECTORY_HANDLE* handle) {
  if (path == nullptr) return STATUS_INVALID_PARAMETER_1;
  if (handle == nullptr) return STATUS_INVALID_PARAMETER_2;
  *handle = nullptr;
  Files::Utf8Path text;
  NTSTATUS status = text.Set(path);
  if (!NT_SUCCESS(status)) return status;
  DIR* dir = opendir(text.c_str());
  if (dir == nullptr) return STATUS_INVALID_HANDLE;
  *handle = dir;
  return STATUS_SUCCESS;
}

NTSTATUS QvReadNextDirectoryEntry(QV_DIRECTORY_HANDLE handle, UNICODE_STRING** name) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER_1;
  if (name == nullptr) return STATUS_INVALID_PARAMETER_2;
  *name = nullptr;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(static_cast<DIR*>(handle));
    if (entry == nullptr) return errno == 0 ? STATUS_NO_MORE_ENTRIES : STATUS_UNSUCCESSFUL;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    NTSTATUS status = ConvertUTF8ToUnicodeString(name, entry->d_name, std::strlen(entry->d_name));
    return status == STATUS_UNSUCCESSFUL ? STATUS_OBJECT_NAME_INVALID : status;
  }
}

NTSTATUS QvCloseDirectory(QV_DIRECTORY_HANDLE handle) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER_1;
  return closedir(static_cast<DIR*>(handle)) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

namespace Utils {

NTSTATUS RenameFile(const UNICODE_STRING* source, const UNICODE_STRING* target, bool replace) {
  Files::Utf8Path from;
  Files::Utf8Path to;
  NTSTATUS status = from.Set(source);
  if (NT_SUCCESS(status)) status = to.Set(target);
  if (!NT_SUCCESS(status)) return status;
  if (replace) return std::rename(from.c_str(), to.c_str()) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return STATUS_SUCCESS;
  if (errno != EINVAL && errno != ENOSYS) return STATUS_UNSUCCESSFUL;
  // A file system without the no-replace rename: a hard link also refuses an existing target atomically.
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_UNSUCCESSFUL;
  if (link(from.c_str(), to.c_str()) != 0) return STATUS_UNSUCCESSFUL;
  if (unlink(from.c_str()) != 0) {
    unlink(to.c_str());
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CreateDirectoryPath(const UNICODE_STRING* path, bool parent) {
  Files::Utf8Path text;
  NTSTATUS status = text.Set(path);
  if (!NT_SUCCESS(status)) return status;
  if (!parent) return MakeDirectory(text.c_str());
  const char* slash = std::strrchr(text.c_str(), '/');
  if (slash == nullptr || slash == text.c_str()) return STATUS_INVALID_PARAMETER;
  std::size_t length = static_cast<std::size_t>(slash - text.c_str());
  char* directory = text.data();
  char saved = directory[length];
  directory[length] = '\0';
  status = MakeDirectory(directory);
  directory[length] = saved;
  return status;
}

}  // namespace Utils

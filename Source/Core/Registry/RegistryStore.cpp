#include "Source/Core/Registry/RegistryStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Registry/RegistryFile.h"

namespace Registry {

std::atomic<Root*> g_StorageStore{nullptr};
QV_RUNDOWN_REF g_StorageStoreRundown{0};

StoreAccess::StoreAccess() {
  Root* root = g_StorageStore.load(std::memory_order_acquire);
  if (root == nullptr) return;
  if (!QvAcquireRundown(&g_StorageStoreRundown)) {
    status_ = STATUS_TOO_LATE;
    return;
  }
  // The root may have been finalised (and another started) between the load and the acquisition.
  if (g_StorageStore.load(std::memory_order_acquire) != root) {
    QvReleaseRundown(&g_StorageStoreRundown);
    return;
  }
  root->tree.mutex.lock();
  root_ = root;
  status_ = STATUS_SUCCESS;
}

StoreAccess::~StoreAccess() {
  if (root_ == nullptr) return;
  root_->tree.mutex.unlock();
  QvReleaseRundown(&g_StorageStoreRundown);
}

namespace {

NTSTATUS StatusFromErrno(int error) { return error == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_UNSUCCESSFUL; }

// One whole copy of `bytes` at `path`, or the file at `path` untouched.
NTSTATUS ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temporary = path + ".tmp";
  int fd = -1;
  NTSTATUS status =
      QvOpenFileAnsi(temporary.c_str(), QV_FILE_ACCESS_WRITE, QV_FILE_FLAG_CREATE | QV_FILE_FLAG_TRUNCATE, &fd);
  if (!NT_SUCCESS(status)) return status;
  // The new file takes the place of the old one with its mode and owner, as a rewrite in place would.
  struct stat old {};
  if (stat(path.c_str(), &old) == 0) {
    (void)fchown(fd, old.st_uid, old.st_gid);
    (void)fchmod(fd, old.st_mode & 07777);
  }
  status = QvWriteFile(fd, bytes.data(), bytes.size(), nullptr);
  if (NT_SUCCESS(status) && fsync(fd) != 0) status = StatusFromErrno(errno);
  const NTSTATUS closed = QvCloseFile(fd);
  if (NT_SUCCESS(status)) status = closed;
  if (NT_SUCCESS(status) && std::rename(temporary.c_str(), path.c_str()) != 0) status = StatusFromErrno(errno);
  if (!NT_SUCCESS(status)) {
    unlink(temporary.c_str());
    return status;
  }
  // Make the rename itself durable; the file is already whole either way.
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FlushLocked(Root& root) {
  constexpr int kTries = 3;
  std::vector<std::uint8_t> bytes;
  NTSTATUS status = SerializeRegistry(root.tree, &bytes);
  if (!NT_SUCCESS(status)) return status;
  try {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      status = ReplaceFile(root.path, bytes);
      if (NT_SUCCESS(status)) break;
    }
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  return status;
}

}  // namespace Registry

#include "Source/Core/Registry/RegistryStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "CoreUtils/QVMAtomicFile.h"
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

// One whole copy of `bytes` at `path`, or the file at `path` untouched. The temporary is held locked
// from its opening until it is renamed into place, so two processes flushing one file take turns
// instead of writing into the same temporary.
NTSTATUS ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temporary = QVMTemporaryPathOf(path);
  const auto opened = QVMOpenLockedTemporary(temporary, 0660);
  if (!opened) return StatusFromErrno(opened.error());
  const int fd = *opened;
  NTSTATUS status = QvWriteFile(fd, bytes.data(), bytes.size(), nullptr);
  if (NT_SUCCESS(status) && fsync(fd) != 0) status = StatusFromErrno(errno);
  // The new file takes the place of the old one with its mode and owner, as a rewrite in place would;
  // given only once it is in place, since a temporary others could open would be a lock they could hold.
  struct stat old {};
  const bool hadOld = NT_SUCCESS(status) && stat(path.c_str(), &old) == 0;
  if (NT_SUCCESS(status) && std::rename(temporary.c_str(), path.c_str()) != 0) status = StatusFromErrno(errno);
  if (NT_SUCCESS(status) && hadOld) {
    (void)fchown(fd, old.st_uid, old.st_gid);
    (void)fchmod(fd, old.st_mode & 07777);
  }
  // Removed while still locked, so a writer waiting for the lock opens the name afresh.
  if (!NT_SUCCESS(status)) unlink(temporary.c_str());
  (void)QvCloseFile(fd);  // releases the lock; the file was flushed before its rename
  if (!NT_SUCCESS(status)) return status;
  // Make the rename itself durable; the file is already whole either way.
  (void)QVMSyncDirectoryOf(path);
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

#include <memory>
#include <mutex>
#include <new>

#include "Platform/Root/Root.h"
#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Registry/Registry.h"
#include "Source/Core/Registry/RegistryFile.h"
#include "Source/Core/Registry/RegistryStore.h"
#include "Source/Core/Strings/AnsiString.h"
#include "Source/Core/Strings/UnicodeString.h"
#include "Source/Core/Strings/Utf.h"

using Registry::g_StorageStore;
using Registry::g_StorageStoreRundown;
using Registry::Root;

namespace {

// Starting and ending the store never overlap.
std::mutex g_lifecycle;

// Reads the whole file; a short read is an error.
NTSTATUS ReadWhole(int fd, std::uint64_t size, std::unique_ptr<std::uint8_t[]>* buffer) {
  if (size > SIZE_MAX) return STATUS_INSUFFICIENT_RESOURCES;
  buffer->reset(new (std::nothrow) std::uint8_t[size]);
  if (*buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::uint64_t done = 0;
  while (done < size) {
    std::size_t count = 0;
    const NTSTATUS status = QvReadFile(fd, buffer->get() + done, size - done, &count);
    if (!NT_SUCCESS(status)) return status;
    if (count == 0) return STATUS_UNSUCCESSFUL;
    done += count;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Load(Root& root, int fd) {
  std::uint64_t size = 0;
  NTSTATUS status = QvGetFileSize(fd, &size);
  if (!NT_SUCCESS(status) || size == 0) return status;
  std::unique_ptr<std::uint8_t[]> bytes;
  status = ReadWhole(fd, size, &bytes);
  if (!NT_SUCCESS(status)) return status;
  // Everything before the first bad element is kept; the parse result is not the load's.
  std::lock_guard lock(root.tree.mutex);
  (void)Registry::ParseRegistryBytes(root.tree, bytes.get(), size);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS QvRegistryInitialize() {
  const std::string path = Platform::SystemPath(kRegistryPathname);
  std::size_t needed = 0;
  NTSTATUS status = QvUtf8ToUtf16(path.data(), path.size(), nullptr, 0, &needed);
  if (!NT_SUCCESS(status)) return status;
  if (needed * 2 > UNICODE_STRING_MAX_BYTES) return STATUS_NAME_TOO_LONG;
  std::u16string units(needed, u'\0');
  status = QvUtf8ToUtf16(path.data(), path.size(), units.data(), units.size(), &needed);
  if (!NT_SUCCESS(status)) return status;
  const auto bytes = static_cast<std::uint16_t>(needed * 2);
  UNICODE_STRING counted{bytes, bytes, units.data()};
  return QvRegistryInitializeAtPath(&counted);
}

NTSTATUS QvRegistryInitializeAtPath(const UNICODE_STRING* path) {
  if (path == nullptr || path->Length == 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard lifecycle(g_lifecycle);
  if (g_StorageStore.load(std::memory_order_acquire) != nullptr) return STATUS_QV_ALREADY_STARTED;

  STRING utf8{};
  NTSTATUS status = RtlUnicodeStringToAnsiString(&utf8, path, true);
  if (!NT_SUCCESS(status)) return status;
  auto* root = new (std::nothrow) Root;
  if (root == nullptr) {
    RtlFreeAnsiString(&utf8);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  root->path.assign(utf8.Buffer, utf8.Length);
  RtlFreeAnsiString(&utf8);

  int fd = -1;
  status = QvOpenFileAnsi(root->path.c_str(), QV_FILE_ACCESS_READ_WRITE, QV_FILE_FLAG_CREATE, &fd);
  if (!NT_SUCCESS(status)) {
    delete root;
    return status;
  }
  QvInitializeRundown(&g_StorageStoreRundown);
  QvAcquireRundown(&g_StorageStoreRundown);
  g_StorageStore.store(root, std::memory_order_release);
  status = Load(*root, fd);
  QvCloseFile(fd);
  QvReleaseRundown(&g_StorageStoreRundown);
  if (!NT_SUCCESS(status)) {
    // An unreadable file must not be replaced by the empty tree at the next write.
    g_StorageStore.store(nullptr, std::memory_order_release);
    QvWaitForRundownRelease(&g_StorageStoreRundown);
    delete root;
  }
  return status;
}

NTSTATUS QvRegistryFinalize() {
  std::lock_guard lifecycle(g_lifecycle);
  Root* root = g_StorageStore.load(std::memory_order_acquire);
  if (root == nullptr) return STATUS_SUCCESS;
  const NTSTATUS status = QvRegistryFlushStore(nullptr);
  QvWaitForRundownRelease(&g_StorageStoreRundown);
  g_StorageStore.store(nullptr, std::memory_order_release);
  {
    std::lock_guard lock(root->tree.mutex);
    Registry::DeleteAllNodes(root->tree);
  }
  delete root;
  return status;
}

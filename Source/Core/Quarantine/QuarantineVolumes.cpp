#include "Source/Core/Quarantine/QuarantineVolumes.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "Platform/FileSystems/FileSystems.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Strings/Utf.h"

namespace {

using namespace QuarantineDetail;

constexpr std::uint32_t kVolumeTag = PoolTag("QVqv");

bool SameName(const UNICODE_STRING& a, const UNICODE_STRING* b) {
  return a.Length == b->Length && (a.Length == 0 || std::memcmp(a.Buffer, b->Buffer, a.Length) == 0);
}

QUARANTINE_VOLUME* Find(QUARANTINE_GLOBALS* globals, const UNICODE_STRING* name) {
  for (LIST_ENTRY* e = globals->Volumes.Flink; e != &globals->Volumes; e = e->Flink) {
    auto* volume = CONTAINING_RECORD(e, QUARANTINE_VOLUME, Links);
    if (SameName(volume->Name, name)) return volume;
  }
  return nullptr;
}

void FreeVolume(QUARANTINE_VOLUME* volume) {
  FreePool(volume->Name.Buffer, kVolumeTag);
  FreePool(volume, kVolumeTag);
}

// The record's name in UTF-8, compared whole with the file system's device.
NTSTATUS NameMatches(const UNICODE_STRING& name, const std::string& device, bool* matches) {
  std::size_t bytes = 0;
  NTSTATUS status = QvUtf16ToUtf8(name.Buffer, name.Length / 2, nullptr, 0, &bytes);
  if (!NT_SUCCESS(status)) return status;
  if (bytes != device.size()) {
    *matches = false;
    return STATUS_SUCCESS;
  }
  std::string text(bytes, '\0');
  status = QvUtf16ToUtf8(name.Buffer, name.Length / 2, text.data(), text.size(), &bytes);
  if (!NT_SUCCESS(status)) return status;
  *matches = text == device;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SaveVolumeData(const QUARANTINE_VOLUME_FIELDS& fields) {
  if (fields.MountPoint == nullptr || fields.MountPoint->Buffer == nullptr) return STATUS_QV_VOLUME_NAME_MISSING;
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_INVALID_HANDLE;
  std::unique_lock guard(globals->VolumeLock);
  if (QUARANTINE_VOLUME* known = Find(globals, fields.MountPoint)) {
    if (fields.MediaWritable != nullptr && *fields.MediaWritable == 0) known->NotWritable = 1;
    if (fields.IsNetwork != nullptr) known->Network |= *fields.IsNetwork;
    if (fields.MediaRemovable != nullptr) known->Removable |= *fields.MediaRemovable;
    if (fields.MediaEjectable != nullptr) known->Ejectable |= *fields.MediaEjectable;
    return STATUS_SUCCESS;
  }
  auto* volume = static_cast<QUARANTINE_VOLUME*>(AllocatePool(PagedPool, sizeof(QUARANTINE_VOLUME), kVolumeTag));
  if (volume == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  new (volume) QUARANTINE_VOLUME{};
  const std::uint16_t length = fields.MountPoint->Length;
  volume->Name = {length, length, static_cast<char16_t*>(AllocatePool(PagedPool, length, kVolumeTag))};
  if (volume->Name.Buffer == nullptr) {
    FreePool(volume, kVolumeTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (length != 0) std::memcpy(volume->Name.Buffer, fields.MountPoint->Buffer, length);
  volume->NotWritable = fields.MediaWritable == nullptr || *fields.MediaWritable == 0 ? 1 : 0;
  volume->Network = fields.IsNetwork == nullptr ? 1 : *fields.IsNetwork;
  volume->Removable = fields.MediaRemovable == nullptr ? 1 : *fields.MediaRemovable;
  volume->Ejectable = fields.MediaEjectable == nullptr ? 1 : *fields.MediaEjectable;
  InsertTailList(&globals->Volumes, &volume->Links);
  return STATUS_SUCCESS;
}

NTSTATUS ReleaseVolumeData(const UNICODE_STRING* mountPoint) {
  if (mountPoint == nullptr || mountPoint->Buffer == nullptr) return STATUS_SUCCESS;
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_SUCCESS;
  std::unique_lock guard(globals->VolumeLock);
  if (QUARANTINE_VOLUME* volume = Find(globals, mountPoint)) {
    RemoveEntryList(&volume->Links);
    FreeVolume(volume);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FileSafeForQuarantine(QUARANTINE_GLOBALS* globals, int descriptor, std::uint16_t* detail) {
  Platform::FileSystemDescription fs;
  try {
    if (Platform::DescribeFileSystem(descriptor, &fs) != 0) {
      *detail = kVolumeUnknown;
      return STATUS_UNSUCCESSFUL;
    }
  } catch (const std::bad_alloc&) {
    *detail = kNoMemory;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (fs.typeName != "apfs" && fs.typeName != "hfs") {
    *detail = kFileSystemRefused;
    return STATUS_QV_UNRECOGNIZED_MEDIA;
  }
  std::shared_lock guard(globals->VolumeLock);
  for (LIST_ENTRY* e = globals->Volumes.Flink; e != &globals->Volumes; e = e->Flink) {
    const auto* volume = CONTAINING_RECORD(e, QUARANTINE_VOLUME, Links);
    bool matches = false;
    NTSTATUS status = STATUS_SUCCESS;
    try {
      status = NameMatches(volume->Name, fs.mountedFrom, &matches);
    } catch (const std::bad_alloc&) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
      *detail = kNoMemory;
      return status;
    }
    if (!matches) continue;
    if (volume->NotWritable != 0) {
      *detail = kVolumeNotWritable;
      return STATUS_QV_MEDIA_WRITE_PROTECTED;
    }
    if (volume->Network != 0 || volume->Ejectable != 0 || volume->Removable != 0) {
      *detail = kVolumeNotFixed;
      return STATUS_QV_UNRECOGNIZED_MEDIA;
    }
    *detail = kSuccess;
    return STATUS_SUCCESS;
  }
  *detail = kVolumeUnknown;
  return STATUS_QV_UNRECOGNIZED_MEDIA;
}

void FreeQuarantineVolumes(QUARANTINE_GLOBALS* globals) {
  std::unique_lock guard(globals->VolumeLock);
  while (!IsListEmpty(&globals->Volumes)) {
    FreeVolume(CONTAINING_RECORD(RemoveHeadList(&globals->Volumes), QUARANTINE_VOLUME, Links));
  }
}

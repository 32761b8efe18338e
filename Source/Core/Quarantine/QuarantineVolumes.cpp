#include "Source/Core/Quarantine/QuarantineVolumes.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "Platform/FileSystems/FileSystems.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Statistics/LossCounter.h"
#include "Source/Core/Strings/Utf.h"

namespace {

using namespace QuarantineDetail;

constexpr std::uint32_t kVolumeTag = PoolTag("QVqv");

Statistics::LossCounter droppedVolumes{"Volume Records Dropped"};

std::u16string_view Key(const UNICODE_STRING& name) { return {name.Buffer, name.Length / sizeof(char16_t)}; }

QUARANTINE_VOLUME* Find(QUARANTINE_GLOBALS* globals, std::u16string_view name) {
  const auto found = globals->VolumeIndex.find(name);
  return found == globals->VolumeIndex.end() ? nullptr : found->second;
}

void FreeVolume(QUARANTINE_VOLUME* volume) {
  FreePool(volume->Name.Buffer, kVolumeTag);
  FreePool(volume, kVolumeTag);
}

// Takes the record out of the list and the index and frees it.
void RemoveVolume(QUARANTINE_GLOBALS* globals, QUARANTINE_VOLUME* volume) {
  globals->VolumeIndex.erase(Key(volume->Name));
  globals->VolumeNameBytes -= volume->Name.Length;
  RemoveEntryList(&volume->Links);
  FreeVolume(volume);
}

bool RefusesQuarantine(const QUARANTINE_VOLUME& volume) {
  return volume.NotWritable != 0 || volume.Network != 0 || volume.Removable != 0 || volume.Ejectable != 0;
}

bool Fits(const QUARANTINE_GLOBALS* globals, std::size_t nameBytes) {
  return globals->VolumeIndex.size() < kMaxQuarantineVolumes &&
         globals->VolumeNameBytes + nameBytes <= kMaxQuarantineVolumeNameBytes;
}

// Makes room for a record whose name has `nameBytes`, dropping the oldest records that refuse
// quarantine anyway; false when only records that allow it would have to go.
bool MakeRoom(QUARANTINE_GLOBALS* globals, std::size_t nameBytes) {
  if (nameBytes > kMaxQuarantineVolumeNameBytes) return false;
  for (LIST_ENTRY* e = globals->Volumes.Flink; !Fits(globals, nameBytes) && e != &globals->Volumes;) {
    auto* volume = CONTAINING_RECORD(e, QUARANTINE_VOLUME, Links);
    e = e->Flink;
    if (!RefusesQuarantine(*volume)) continue;
    RemoveVolume(globals, volume);
    droppedVolumes.Add();
  }
  return Fits(globals, nameBytes);
}

// A new record for a mounted volume, in the list and the index; null without memory.
QUARANTINE_VOLUME* AddVolume(QUARANTINE_GLOBALS* globals, const UNICODE_STRING& name) {
  auto* volume = static_cast<QUARANTINE_VOLUME*>(AllocatePool(PagedPool, sizeof(QUARANTINE_VOLUME), kVolumeTag));
  if (volume == nullptr) return nullptr;
  new (volume) QUARANTINE_VOLUME{};
  const std::uint16_t length = name.Length;
  volume->Name = {length, length, static_cast<char16_t*>(AllocatePool(PagedPool, length, kVolumeTag))};
  if (volume->Name.Buffer == nullptr) {
    FreePool(volume, kVolumeTag);
    return nullptr;
  }
  if (length != 0) std::memcpy(volume->Name.Buffer, name.Buffer, length);
  try {
    globals->VolumeIndex.emplace(Key(volume->Name), volume);
  } catch (const std::bad_alloc&) {
    FreeVolume(volume);
    return nullptr;
  }
  globals->VolumeNameBytes += length;
  InsertTailList(&globals->Volumes, &volume->Links);
  return volume;
}

// The file system's device in UTF-16, as volume names are; none when it is not well-formed UTF-8 (no
// volume name can equal it then).
std::optional<std::u16string> DeviceName(const std::string& device) {
  if (device.find('\0') != std::string::npos) return std::nullopt;  // the conversion would stop there
  std::size_t units = 0;
  if (!NT_SUCCESS(QvUtf8ToUtf16(device.data(), device.size(), nullptr, 0, &units))) return std::nullopt;
  std::u16string name(units, u'\0');
  if (!NT_SUCCESS(QvUtf8ToUtf16(device.data(), device.size(), name.data(), name.size(), &units))) return std::nullopt;
  return name;
}

}  // namespace

NTSTATUS SaveVolumeData(const QUARANTINE_VOLUME_FIELDS& fields) {
  if (fields.MountPoint == nullptr || fields.MountPoint->Buffer == nullptr) return STATUS_QV_VOLUME_NAME_MISSING;
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_INVALID_HANDLE;
  std::unique_lock guard(globals->VolumeLock);
  if (QUARANTINE_VOLUME* known = Find(globals, Key(*fields.MountPoint))) {
    if (fields.MediaWritable != nullptr && *fields.MediaWritable == 0) known->NotWritable = 1;
    if (fields.IsNetwork != nullptr) known->Network |= *fields.IsNetwork;
    if (fields.MediaRemovable != nullptr) known->Removable |= *fields.MediaRemovable;
    if (fields.MediaEjectable != nullptr) known->Ejectable |= *fields.MediaEjectable;
    return STATUS_SUCCESS;
  }
  if (!MakeRoom(globals, fields.MountPoint->Length)) {
    droppedVolumes.Add();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  QUARANTINE_VOLUME* volume = AddVolume(globals, *fields.MountPoint);
  if (volume == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  volume->NotWritable = fields.MediaWritable == nullptr || *fields.MediaWritable == 0 ? 1 : 0;
  volume->Network = fields.IsNetwork == nullptr ? 1 : *fields.IsNetwork;
  volume->Removable = fields.MediaRemovable == nullptr ? 1 : *fields.MediaRemovable;
  volume->Ejectable = fields.MediaEjectable == nullptr ? 1 : *fields.MediaEjectable;
  return STATUS_SUCCESS;
}

NTSTATUS ReleaseVolumeData(const UNICODE_STRING* mountPoint) {
  if (mountPoint == nullptr || mountPoint->Buffer == nullptr) return STATUS_SUCCESS;
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_SUCCESS;
  std::unique_lock guard(globals->VolumeLock);
  if (QUARANTINE_VOLUME* volume = Find(globals, Key(*mountPoint))) RemoveVolume(globals, volume);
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
  std::optional<std::u16string> device;
  try {
    device = DeviceName(fs.mountedFrom);
  } catch (const std::bad_alloc&) {
    *detail = kNoMemory;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::shared_lock guard(globals->VolumeLock);
  const QUARANTINE_VOLUME* volume = device ? Find(globals, *device) : nullptr;
  if (volume == nullptr) {
    *detail = kVolumeUnknown;
    return STATUS_QV_UNRECOGNIZED_MEDIA;
  }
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

void FreeQuarantineVolumes(QUARANTINE_GLOBALS* globals) {
  std::unique_lock guard(globals->VolumeLock);
  while (!IsListEmpty(&globals->Volumes)) {
    FreeVolume(CONTAINING_RECORD(RemoveHeadList(&globals->Volumes), QUARANTINE_VOLUME, Links));
  }
  globals->VolumeIndex.clear();
  globals->VolumeNameBytes = 0;
}

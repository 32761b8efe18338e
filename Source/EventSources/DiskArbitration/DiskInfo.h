#pragma once
// One disk description and the two volume events built from it. Each getter reads one key and is
// empty when the key is missing or its value is not of the getter's kind (a number that does not fit
// the getter's width is not of its kind).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Events/Typed/EventClasses.h"
#include "NtCompat/Guid.h"
#include "Platform/DiskArbitration/DiskArbitration.h"
#include "Source/Events/Values/QVNumbers.h"

struct DiskInfo {
  Platform::DiskArbitration::Description info;

  std::shared_ptr<QVUInt8Number> volumeIsNetwork() const;
  std::optional<std::string> volumeMountPoint() const;
  // "DAAppearanceTime" (seconds since 2001-01-01) as FILETIME ticks.
  std::shared_ptr<QVInt64Number> volumeAppearanceTime() const;
  std::shared_ptr<QVUInt8Number> volumeDeviceInternal() const;
  std::shared_ptr<QVUInt32Number> volumeMediaBSDMajor() const;
  std::shared_ptr<QVUInt32Number> volumeMediaBSDMinor() const;
  std::shared_ptr<QVUInt32Number> volumeMediaBSDUnit() const;
  std::shared_ptr<QVUInt8Number> volumeMediaEjectable() const;
  std::shared_ptr<QVUInt8Number> volumeMediaRemovable() const;
  std::shared_ptr<QVInt64Number> volumeMediaSize() const;
  std::optional<UuidBytes> volumeMediaUUID() const;
  std::shared_ptr<QVUInt8Number> volumeMediaWhole() const;
  std::shared_ptr<QVUInt8Number> volumeMediaWritable() const;
  std::optional<UuidBytes> volumeUUID() const;
  std::shared_ptr<QVUInt16Number> volumeSectorSize() const;
  // The text under `key`, if that is a text.
  std::optional<std::string> string(std::string_view key) const;

  // The media name of the whole disk holding `disk`; none when that is not known.
  static std::optional<std::string> mediaName(const Platform::DiskArbitration::Disk& disk);

  // None without the file-system kind, the network flag or the mount point, or when the event cannot
  // be built.
  std::shared_ptr<QVEventLocalFsVolumeMountedMacV1> mountedEvent(const Platform::DiskArbitration::Disk& disk) const;
  // None without the network flag or the mount point, or when the event cannot be built.
  std::shared_ptr<QVEventLocalFsVolumeUnmountedMacV1> unmountedEvent() const;
};

#include "Source/EventSources/DiskArbitration/DiskInfo.h"

#include <limits>
#include <utility>

#include "Source/utils/Win32Filetime.h"

namespace DA = Platform::DiskArbitration;

namespace {

// Seconds from 1970-01-01 to 2001-01-01.
constexpr double kSeconds1970To2001 = 978307200.0;

const DA::Value* Find(const DA::Description& info, std::string_view key) {
  auto found = info.find(key);
  return found == info.end() ? nullptr : &found->second;
}

template <class Box>
std::shared_ptr<Box> NumberOf(const DA::Description& info, std::string_view key) {
  using T = typename Box::ValueType;
  const DA::Value* value = Find(info, key);
  if (value == nullptr) return nullptr;
  std::int64_t number = 0;
  if (const auto* integer = std::get_if<std::int64_t>(value)) {
    number = *integer;
  } else if (const auto* flag = std::get_if<bool>(value)) {
    number = *flag ? 1 : 0;
  } else {
    return nullptr;
  }
  if (!std::in_range<T>(number)) return nullptr;
  return Box::numberWithValue(static_cast<T>(number));
}

std::optional<UuidBytes> UuidOf(const DA::Description& info, std::string_view key) {
  const DA::Value* value = Find(info, key);
  const auto* uuid = value == nullptr ? nullptr : std::get_if<DA::Uuid>(value);
  if (uuid == nullptr) return std::nullopt;
  return *uuid;
}

std::shared_ptr<QVInt64Number> Now() { return QVInt64Number::numberWithValue(Win32Filetime::now().largeInt()); }

}  // namespace

std::optional<std::string> DiskInfo::string(std::string_view key) const {
  const DA::Value* value = Find(info, key);
  const auto* text = value == nullptr ? nullptr : std::get_if<std::string>(value);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::shared_ptr<QVUInt8Number> DiskInfo::volumeIsNetwork() const {
  return NumberOf<QVUInt8Number>(info, DA::Key::kVolumeNetwork);
}

std::optional<std::string> DiskInfo::volumeMountPoint() const {
  const DA::Value* value = Find(info, DA::Key::kVolumePath);
  const auto* url = value == nullptr ? nullptr : std::get_if<DA::Url>(value);
  if (url == nullptr) return std::nullopt;
  return url->path;
}

std::shared_ptr<QVInt64Number> DiskInfo::volumeAppearanceTime() const {
  const DA::Value* value = Find(info, DA::Key::kAppearanceTime);
  const auto* seconds = value == nullptr ? nullptr : std::get_if<double>(value);
  if (seconds == nullptr) return nullptr;
  const auto time = Win32Filetime::initWithTimeIntervalSince1970(*seconds + kSeconds1970To2001);
  if (!time) return nullptr;
  return QVInt64Number::numberWithValue(time->largeInt());
}

std::shared_ptr<QVUInt8Number> DiskInfo::volumeDeviceInternal() const {
  return NumberOf<QVUInt8Number>(info, DA::Key::kDeviceInternal);
}
std::shared_ptr<QVUInt32Number> DiskInfo::volumeMediaBSDMajor() const {
  return NumberOf<QVUInt32Number>(info, DA::Key::kMediaBSDMajor);
}
std::shared_ptr<QVUInt32Number> DiskInfo::volumeMediaBSDMinor() const {
  return NumberOf<QVUInt32Number>(info, DA::Key::kMediaBSDMinor);
}
std::shared_ptr<QVUInt32Number> DiskInfo::volumeMediaBSDUnit() const {
  return NumberOf<QVUInt32Number>(info, DA::Key::kMediaBSDUnit);
}
std::shared_ptr<QVUInt8Number> DiskInfo::volumeMediaEjectable() const {
  return NumberOf<QVUInt8Number>(info, DA::Key::kMediaEjectable);
}
std::shared_ptr<QVUInt8Number> DiskInfo::volumeMediaRemovable() const {
  return NumberOf<QVUInt8Number>(info, DA::Key::kMediaRemovable);
}
std::shared_ptr<QVInt64Number> DiskInfo::volumeMediaSize() const {
  return NumberOf<QVInt64Number>(info, DA::Key::kMediaSize);
}
std::optional<UuidBytes> DiskInfo::volumeMediaUUID() const { return UuidOf(info, DA::Key::kMediaUUID); }
std::shared_ptr<QVUInt8Number> DiskInfo::volumeMediaWhole() const {
  return NumberOf<QVUInt8Number>(info, DA::Key::kMediaWhole);
}
std::shared_ptr<QVUInt8Number> DiskInfo::volumeMediaWritable() const {
  return NumberOf<QVUInt8Number>(info, DA::Key::kMediaWritable);
}
std::optional<UuidBytes> DiskInfo::volumeUUID() const { return UuidOf(info, DA::Key::kVolumeUUID); }
std::shared_ptr<QVUInt16Number> DiskInfo::volumeSectorSize() const {
  return NumberOf<QVUInt16Number>(info, DA::Key::kMediaBlockSize);
}

std::optional<std::string> DiskInfo::mediaName(const DA::Disk& disk) {
  const auto& whole = disk.copyWholeDiskDescription();
  if (!whole) return std::nullopt;
  return DiskInfo{*whole}.string(DA::Key::kMediaName);
}

std::shared_ptr<QVEventLocalFsVolumeMountedMacV1> DiskInfo::mountedEvent(const DA::Disk& disk) const {
  auto kind = string(DA::Key::kVolumeKind);
  auto network = volumeIsNetwork();
  auto mountPoint = volumeMountPoint();
  if (!kind || !network || !mountPoint) return nullptr;
  return QVEventLocalFsVolumeMountedMacV1::initWithContextTimeStamp({
      .contextTimeStamp = Now(),
      .volumeFileSystemDriver = std::move(kind),
      .volumeIsNetwork = std::move(network),
      .volumeMountPoint = std::move(mountPoint),
      .volumeAppearanceTime = volumeAppearanceTime(),
      .volumeBusName = string(DA::Key::kBusName),
      .volumeBusPath = string(DA::Key::kBusPath),
      .volumeDeviceInternal = volumeDeviceInternal(),
      .volumeDeviceModel = string(DA::Key::kDeviceModel),
      .volumeDevicePath = string(DA::Key::kDevicePath),
      .volumeDeviceProtocol = string(DA::Key::kDeviceProtocol),
      .volumeDeviceRevision = string(DA::Key::kDeviceRevision),
      .volumeDeviceVendor = string(DA::Key::kDeviceVendor),
      .volumeMediaBSDMajor = volumeMediaBSDMajor(),
      .volumeMediaBSDMinor = volumeMediaBSDMinor(),
      .volumeMediaBSDName = string(DA::Key::kMediaBSDName),
      .volumeMediaBSDUnit = volumeMediaBSDUnit(),
      .volumeMediaContent = string(DA::Key::kMediaContent),
      .volumeMediaEjectable = volumeMediaEjectable(),
      .volumeMediaName = mediaName(disk),
      .volumeMediaPath = string(DA::Key::kMediaPath),
      .volumeMediaRemovable = volumeMediaRemovable(),
      .volumeMediaSize = volumeMediaSize(),
      .volumeMediaUUID = volumeMediaUUID(),
      .volumeMediaWhole = volumeMediaWhole(),
      .volumeMediaWritable = volumeMediaWritable(),
      .volumeName = string(DA::Key::kVolumeName),
      .volumeType = string(DA::Key::kVolumeType),
      .volumeUUID = volumeUUID(),
      .volumeSectorSize = volumeSectorSize(),
      .universalFields = nullptr,
  });
}

std::shared_ptr<QVEventLocalFsVolumeUnmountedMacV1> DiskInfo::unmountedEvent() const {
  auto network = volumeIsNetwork();
  auto mountPoint = volumeMountPoint();
  if (!network || !mountPoint) return nullptr;
  return QVEventLocalFsVolumeUnmountedMacV1::initWithContextTimeStamp({
      .contextTimeStamp = Now(),
      .volumeIsNetwork = std::move(network),
      .volumeMountPoint = std::move(mountPoint),
      .volumeName = string(DA::Key::kVolumeName),
      .volumeMediaBSDName = string(DA::Key::kMediaBSDName),
      .universalFields = nullptr,
  });
}

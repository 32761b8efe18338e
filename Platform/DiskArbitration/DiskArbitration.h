#pragma once
// Disk arbitration: a session that reports disks appearing, disappearing and changing their
// description, with callbacks run on the run loop the session is scheduled on. A disk description is a
// map from the platform's keys ("DAVolumePath", "DAMediaBSDName", ...) to values.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/RunLoop/RunLoop.h"

namespace Platform::DiskArbitration {

// A file URL: the path of a mount point.
struct Url {
  std::string path;
  bool operator==(const Url&) const = default;
};

using Uuid = std::array<std::uint8_t, 16>;
// Numbers are signed 64-bit integers or Booleans; the appearance time is floating point.
using Value = std::variant<std::string, std::int64_t, bool, double, Url, Uuid>;
using Description = std::map<std::string, Value, std::less<>>;

// The description keys the sessions fill in.
namespace Key {
inline constexpr std::string_view kVolumePath = "DAVolumePath";
inline constexpr std::string_view kVolumeKind = "DAVolumeKind";
inline constexpr std::string_view kVolumeNetwork = "DAVolumeNetwork";
inline constexpr std::string_view kVolumeName = "DAVolumeName";
inline constexpr std::string_view kVolumeType = "DAVolumeType";
inline constexpr std::string_view kVolumeUUID = "DAVolumeUUID";
inline constexpr std::string_view kAppearanceTime = "DAAppearanceTime";
inline constexpr std::string_view kMediaBSDName = "DAMediaBSDName";
inline constexpr std::string_view kMediaBSDMajor = "DAMediaBSDMajor";
inline constexpr std::string_view kMediaBSDMinor = "DAMediaBSDMinor";
inline constexpr std::string_view kMediaBSDUnit = "DAMediaBSDUnit";
inline constexpr std::string_view kMediaSize = "DAMediaSize";
inline constexpr std::string_view kMediaBlockSize = "DAMediaBlockSize";
inline constexpr std::string_view kMediaRemovable = "DAMediaRemovable";
inline constexpr std::string_view kMediaEjectable = "DAMediaEjectable";
inline constexpr std::string_view kMediaWritable = "DAMediaWritable";
inline constexpr std::string_view kMediaWhole = "DAMediaWhole";
inline constexpr std::string_view kMediaName = "DAMediaName";
inline constexpr std::string_view kMediaPath = "DAMediaPath";
inline constexpr std::string_view kMediaContent = "DAMediaContent";
inline constexpr std::string_view kMediaUUID = "DAMediaUUID";
inline constexpr std::string_view kDeviceInternal = "DADeviceInternal";
inline constexpr std::string_view kDeviceModel = "DADeviceModel";
inline constexpr std::string_view kDeviceVendor = "DADeviceVendor";
inline constexpr std::string_view kDeviceRevision = "DADeviceRevision";
inline constexpr std::string_view kDevicePath = "DADevicePath";
inline constexpr std::string_view kDeviceProtocol = "DADeviceProtocol";
inline constexpr std::string_view kBusName = "DABusName";
inline constexpr std::string_view kBusPath = "DABusPath";
}  // namespace Key

// One disk as a callback sees it: a stable identity (the device number for a block device), its
// description at the time of the notification, and the description of the whole disk that holds it.
// A description that cannot be copied is none.
class Disk {
 public:
  Disk(std::string identity, std::optional<Description> description, std::optional<Description> wholeDisk = {})
      : identity_(std::move(identity)), description_(std::move(description)), wholeDisk_(std::move(wholeDisk)) {}

  const std::string& identity() const { return identity_; }
  const std::optional<Description>& copyDescription() const { return description_; }
  const std::optional<Description>& copyWholeDiskDescription() const { return wholeDisk_; }

 private:
  std::string identity_;
  std::optional<Description> description_;
  std::optional<Description> wholeDisk_;
};

using DiskAppearedCallback = void (*)(const Disk& disk, void* context);
using DiskDisappearedCallback = void (*)(const Disk& disk, void* context);
using DiskDescriptionChangedCallback = void (*)(const Disk& disk, const std::vector<std::string>& keys, void* context);

// A session reports mountable volumes only. Callbacks run on the run loop the session is scheduled on,
// one at a time; nothing is delivered while it is not scheduled (notifications wait). Registering a
// disk-appeared callback replays every disk already present to it. After unregisterCallback returns
// (on the loop's thread), the callback is not called again.
class Session {
 public:
  virtual ~Session() = default;

  virtual void scheduleWithRunLoop(RunLoop& loop) = 0;
  virtual void unscheduleFromRunLoop(RunLoop& loop) = 0;

  virtual void registerDiskAppearedCallback(DiskAppearedCallback callback, void* context) = 0;
  virtual void registerDiskDisappearedCallback(DiskDisappearedCallback callback, void* context) = 0;
  // Called when one of `watchedKeys` changes (all keys when empty), with the keys that changed.
  virtual void registerDiskDescriptionChangedCallback(std::vector<std::string> watchedKeys,
                                                      DiskDescriptionChangedCallback callback, void* context) = 0;
  // Removes every registration of `callback` (any of the three kinds) with `context`.
  virtual void unregisterCallback(const void* callback, void* context) = 0;

  // The disks present now, as a disk-appeared replay would report them.
  virtual std::vector<Disk> copyPresentDisks() = 0;
};

// The system's session (mount table and block devices under the root prefix); none when it cannot be
// made.
std::shared_ptr<Session> CreateSession();

}  // namespace Platform::DiskArbitration

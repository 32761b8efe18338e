#pragma once
// What sysfs tells about a block device, as disk-description keys: its BSD name and numbers, size,
// block size, removable and writable flags, whole-disk flag, media path, the device's model, vendor,
// revision, path and protocol, and the bus it sits on; the volume's UUID and label from the /dev/disk
// links.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/DiskArbitration/DiskArbitration.h"

namespace Platform::DiskArbitration {

struct BlockDeviceKeys {
  Description media;                     // the media and device keys of the device itself
  std::optional<Description> wholeDisk;  // the description of the whole disk holding it
  std::optional<Uuid> volumeUUID;
  std::optional<std::string> volumeLabel;
};

// `sysRoot` and `devRoot` are the sysfs and /dev folders (under the root prefix). Keys that cannot be
// read are left out; none when the device is not in sysfs.
std::optional<BlockDeviceKeys> ReadBlockDevice(std::uint32_t major, std::uint32_t minor, const std::string& sysRoot,
                                               const std::string& devRoot);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case) to its 16 bytes.
std::optional<Uuid> ParseUuid(std::string_view text);

}  // namespace Platform::DiskArbitration

#pragma once
// The system's services on Linux: every device of sysfs ("/sys/devices", a folder with a "uevent"
// file) is a service, and the kernel's uevents ("add" and "remove", read from a NETLINK_KOBJECT_UEVENT
// socket) publish and terminate them. A service's name is the device's sysfs name, its path
// "IOService:" followed by the device path, and its class chain the driver, the device type and the
// subsystem (those it has), then IOService, IORegistryEntry and OSObject.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/IORegistry/IORegistry.h"

namespace Platform::IORegistry {

// The entry of a device from its path and uevent keys.
Entry EntryForDevice(std::string_view devpath, std::string_view subsystem, std::string_view devtype,
                     std::string_view driver);

// One kernel uevent message ("action@devpath", then NUL-separated KEY=VALUE pairs): a publish for
// "add", a terminate for "remove", none for other actions and malformed messages.
std::optional<Change> ParseUevent(std::span<const std::uint8_t> message);

class SysfsServiceSource final : public ServiceSource {
 public:
  // `sysRoot` is the sysfs folder; the socket is opened at once (without it only present services
  // are known).
  explicit SysfsServiceSource(std::string sysRoot);
  ~SysfsServiceSource() override;

  std::vector<Entry> Present() override;
  int ChangeFd() override { return socket_; }
  std::vector<Change> ReadChanges() override;

 private:
  std::string sysRoot_;
  int socket_ = -1;
};

}  // namespace Platform::IORegistry

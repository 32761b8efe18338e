#pragma once
// The system's services on Linux: every device of sysfs ("/sys/devices", a folder with a "uevent"
// file) is a service, and the kernel's uevents ("add" and "remove", read from a NETLINK_KOBJECT_UEVENT
// socket) publish and terminate them. A service's name is the device's sysfs name, its path
// "IOService:" followed by the device path, and its class chain the driver, the device type and the
// subsystem (those it has), then IOService, IORegistryEntry and OSObject. Only the kernel's messages to
// its uevent group are read (sender port 0, group 1); any other datagram is passed by and counted.
// When the socket overflowed (ENOBUFS: uevents were lost), sysfs is scanned again once the uevents
// queued are read, and the devices that came or went since the source last reported them are published
// or terminated; a scan that fails reports nothing and is made again at the next read. One call reads
// at most a few hundred datagrams; the rest wait for the next.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "Platform/IORegistry/IORegistry.h"

namespace Platform::IORegistry {

// The entry of a device from its path and uevent keys.
Entry EntryForDevice(std::string_view devpath, std::string_view subsystem, std::string_view devtype,
                     std::string_view driver);

// One kernel uevent message ("action@devpath", then NUL-separated KEY=VALUE pairs): a publish for
// "add", a terminate for "remove", none for other actions and malformed messages.
std::optional<Change> ParseUevent(std::span<const std::uint8_t> message);

class SysfsServiceSource : public ServiceSource {
 public:
  // `sysRoot` is the sysfs folder; the socket is opened at once (without it only present services
  // are known), then the present devices are scanned as what the source reported first.
  explicit SysfsServiceSource(std::string sysRoot);
  ~SysfsServiceSource() override;

  std::vector<Entry> Present() override;
  int ChangeFd() override { return socket_; }
  std::vector<Change> ReadChanges() override;
  // The netlink port the socket is bound to (0 without a socket), and the datagrams passed by as not
  // the kernel's uevents (or cut short).
  std::uint32_t PortId() const;
  std::uint64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }
  // Times sysfs was scanned again after the socket reported lost uevents (once the uevents queued after
  // the loss were read).
  std::uint64_t Rescans() const { return rescans_.load(std::memory_order_relaxed); }

 protected:
  // One datagram from the socket (recvmsg without flags); tests replace it to script the kernel.
  virtual ssize_t Receive(msghdr& header);

 private:
  // The devices sysfs lists now; none when the folder could not be walked whole.
  std::optional<std::vector<Entry>> Scan() const;
  void Seed(const std::vector<Entry>& entries);  // knownMutex_ held
  void Remember(Change change, std::vector<Change>& changes);
  bool AddMissed(std::vector<Change>& changes);

  std::string sysRoot_;
  int socket_ = -1;
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> rescans_{0};
  // Uevents were lost and sysfs is still to be scanned again (read and written by ReadChanges only).
  bool rescanPending_ = false;
  // What the source has reported so far (the first scan and the changes read since), by path.
  std::mutex knownMutex_;
  std::map<std::string, Entry> known_;
  bool seeded_ = false;  // a scan went into known_
};

}  // namespace Platform::IORegistry

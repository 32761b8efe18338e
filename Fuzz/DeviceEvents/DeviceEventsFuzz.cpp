// The kernel's device texts: the same bytes as a mount table (mountinfo) and as a uevent message.
// Every parsed mount has an absolute mount point; every parsed uevent a device path and the root
// classes at the end of its class chain.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Platform/DiskArbitration/MountInfo.h"
#include "Platform/IORegistry/SysfsServiceSource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : Platform::DiskArbitration::ParseMountInfo(text)) {
    if (entry.mountPoint.empty() || entry.mountPoint.front() != '/') std::abort();
    (void)Platform::DiskArbitration::IsNetworkFileSystem(entry.fsType);
  }
  if (auto change = Platform::IORegistry::ParseUevent(std::span(data, size))) {
    const auto& chain = change->entry.classChain;
    if (!change->entry.path || !change->entry.path->starts_with("IOService:/")) std::abort();
    if (chain.size() < 3 || chain.back() != "OSObject") std::abort();
  }
  return 0;
}

#include "Platform/KernelSim/SysctlService.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform/Sysctl/Sysctl.h"

namespace Platform::KernelSim {

kern_return_t SysctlService::Open(ConnectionId, std::uint32_t) { return kIOReturnSuccess; }

kern_return_t SysctlService::Call(ConnectionId, std::uint32_t selector, std::span<const std::uint64_t> scalarsIn,
                                  std::span<const std::uint8_t> structIn, std::uint32_t scalarOutCapacity,
                                  std::uint32_t structOutCapacity, std::vector<std::uint64_t>& scalarsOut,
                                  std::vector<std::uint8_t>& structOut) {
  if (selector == 0) {
    if (scalarOutCapacity < 2) return kIOReturnBadArgument;
    const std::string name(structIn.begin(), structIn.end());
    std::size_t size = 0;
    // Only this process's table: a name it does not hold must not be asked of the service again.
    int error = Platform::Sysctl::LocalByName(name.c_str(), nullptr, &size) == 0 ? 0 : errno;
    if (error == 0 && structOutCapacity > 0) {
      structOut.resize(std::min<std::size_t>(size, structOutCapacity));
      std::size_t copied = structOut.size();
      if (Platform::Sysctl::LocalByName(name.c_str(), structOut.data(), &copied) != 0 && errno != ENOMEM) error = errno;
      structOut.resize(copied);
    }
    scalarsOut = {static_cast<std::uint64_t>(error), size};
    return kIOReturnSuccess;
  }
  if (selector == 1) {
    if (scalarOutCapacity < 1 || scalarsIn.size() != 1 || scalarsIn[0] > structIn.size()) return kIOReturnBadArgument;
    const std::string name(structIn.begin(), structIn.begin() + static_cast<std::ptrdiff_t>(scalarsIn[0]));
    const auto value = structIn.subspan(static_cast<std::size_t>(scalarsIn[0]));
    const std::uint8_t none = 0;
    const int result = Platform::Sysctl::LocalByName(name.c_str(), nullptr, nullptr,
                                                     value.empty() ? &none : value.data(), value.size());
    scalarsOut = {static_cast<std::uint64_t>(result == 0 ? 0 : errno)};
    return kIOReturnSuccess;
  }
  return kIOReturnBadArgument;
}

kern_return_t SysctlService::MapMemory(ConnectionId, std::uint32_t, int*, std::uint64_t*) {
  return kIOReturnUnsupported;
}

kern_return_t SysctlService::SetNotificationPort(ConnectionId, std::uint32_t, int sendFd, std::uint64_t) {
  if (sendFd >= 0) ::close(sendFd);
  return kIOReturnUnsupported;
}

void SysctlService::Closed(ConnectionId) {}

}  // namespace Platform::KernelSim

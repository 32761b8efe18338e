#pragma once
// The kernel's sysctl values for other processes: the user client "QvSysctl" answers reads and writes
// by name from this process's sysctl table (Platform/Sysctl), where the simulator registers the values
// it owns. Platform/Sysctl in another process asks it for a name its own table does not hold.
//
// Method 0, read: structure input = the name; scalar outputs = {errno (0 on success), the value's full
// size}; structure output = the value, up to the capacity offered.
// Method 1, write: one scalar input = the name's length; structure input = the name, then the new
// value; scalar output = {errno}.

#include "Platform/KernelSim/Simulator.h"

namespace Platform::KernelSim {

class SysctlService : public UserClient {
 public:
  static constexpr const char* kServiceName = "QvSysctl";

  kern_return_t Open(ConnectionId connection, std::uint32_t type) override;
  kern_return_t Call(ConnectionId connection, std::uint32_t selector, std::span<const std::uint64_t> scalarsIn,
                     std::span<const std::uint8_t> structIn, std::uint32_t scalarOutCapacity,
                     std::uint32_t structOutCapacity, std::vector<std::uint64_t>& scalarsOut,
                     std::vector<std::uint8_t>& structOut) override;
  kern_return_t MapMemory(ConnectionId connection, std::uint32_t memoryType, int* fd, std::uint64_t* size) override;
  kern_return_t SetNotificationPort(ConnectionId connection, std::uint32_t type, int sendFd,
                                    std::uint64_t reference) override;
  void Closed(ConnectionId connection) override;
};

}  // namespace Platform::KernelSim

#pragma once
// One kernel data queue mapped into the process with its notification port, owned: destroying it (or
// release()) unmaps the memory and deallocates the port, so a user that maps again after a failure or
// a reconnection does not leave the earlier mapping and port behind.

#include <atomic>
#include <cstdint>

#include "Platform/KernelClient/KernelClient.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"

class MappedDataQueue {
 public:
  MappedDataQueue() = default;
  ~MappedDataQueue() { release(); }
  MappedDataQueue(MappedDataQueue&& other) noexcept;
  MappedDataQueue& operator=(MappedDataQueue&& other) noexcept;
  MappedDataQueue(const MappedDataQueue&) = delete;
  MappedDataQueue& operator=(const MappedDataQueue&) = delete;

  // Maps the queue of `type` through the gateway. A mapping at address 0 is allocationFailure (and
  // whatever came with it is released).
  static KernelExtension::Result<MappedDataQueue> connect(KernelExtension& gateway,
                                                          KernelExtension::DataQueueType type);

  explicit operator bool() const { return memory_ != nullptr; }
  IODataQueueMemory* memory() const { return memory_; }
  std::uint32_t notifyPort() const { return port_; }
  std::uint64_t size() const { return size_; }

  // Deallocates the port but keeps the mapping: a receive blocked on the port returns at once (with
  // MACH_RCV_INVALID_NAME), so its reader notices a stop without waiting out its time-out. Safe to
  // call while another thread receives on the port.
  void wakeReceiver();
  // Unmaps the memory and deallocates the port; the object is empty afterwards.
  void release();

 private:
  MappedDataQueue(KernelExtension::DataQueueType type, const KernelExtension::DataQueueConnection& connection);

  KernelExtension::DataQueueType type_ = KernelExtension::DataQueueType::general;
  IODataQueueMemory* memory_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint32_t port_ = 0;
  std::atomic<bool> portReleased_{false};
};

#include "Source/Morvekd/KernelExtension/MappedDataQueue.h"

#include <utility>

MappedDataQueue::MappedDataQueue(KernelExtension::DataQueueType type,
                                 const KernelExtension::DataQueueConnection& connection)
    : type_(type),
      memory_(reinterpret_cast<IODataQueueMemory*>(static_cast<std::uintptr_t>(connection.address))),
      size_(connection.size),
      port_(connection.dataPort) {}

MappedDataQueue::MappedDataQueue(MappedDataQueue&& other) noexcept { *this = std::move(other); }

MappedDataQueue& MappedDataQueue::operator=(MappedDataQueue&& other) noexcept {
  if (this == &other) return *this;
  release();
  type_ = other.type_;
  memory_ = std::exchange(other.memory_, nullptr);
  size_ = std::exchange(other.size_, 0);
  port_ = std::exchange(other.port_, 0);
  portReleased_.store(other.portReleased_.exchange(false));
  return *this;
}

KernelExtension::Result<MappedDataQueue> MappedDataQueue::connect(KernelExtension& gateway,
                                                                  KernelExtension::DataQueueType type) {
  auto connection = gateway.connectDataQueue(type);
  if (!connection) return std::unexpected(connection.error());
  MappedDataQueue mapped(type, *connection);
  if (connection->address == 0) {
    mapped.release();
    return std::unexpected(KernelExtensionError::allocationFailure());
  }
  return mapped;
}

void MappedDataQueue::wakeReceiver() {
  if (port_ != 0 && !portReleased_.exchange(true)) mach_port_deallocate(mach_task_self(), port_);
}

void MappedDataQueue::release() {
  wakeReceiver();
  if (memory_ != nullptr) {
    IOConnectUnmapMemory64(MACH_PORT_NULL, static_cast<std::uint32_t>(type_), mach_task_self(),
                           reinterpret_cast<std::uintptr_t>(memory_));
  }
  memory_ = nullptr;
  size_ = 0;
  port_ = 0;
  portReleased_.store(false);
}

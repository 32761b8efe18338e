#include "Platform/KernelClient/KernelClient.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"

void KernelExtension::releaseDataQueue(DataQueueType type, const DataQueueConnection& connection) {
  requireNotOnAgentQueue("releaseDataQueue");
  agentQueue_->Sync([&] {
    if (connection.address != 0) {
      IOConnectUnmapMemory64(port_, static_cast<std::uint32_t>(type), mach_task_self(), connection.address);
    }
  });
  // The port is this process's own name; releasing it needs no connection.
  if (connection.dataPort != 0) mach_port_deallocate(mach_task_self(), connection.dataPort);
}

#pragma once
// The event source that turns volume mounts and unmounts into LocalFsVolumeMounted and
// LocalFsVolumeUnmounted events, thrown at once on the bus of its configuration context.

#include <memory>

#include "Source/EventSources/DiskArbitration/DiskArbitrationManager.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

class DiskArbitrationEventSource final : public QVFComponent,
                                         public QVFEventSourceProtocol,
                                         public std::enable_shared_from_this<DiskArbitrationEventSource> {
 public:
  DiskArbitrationEventSource(void* configurationContext, std::unique_ptr<DiskArbitrationManager> manager)
      : QVFComponent(configurationContext), manager_(std::move(manager)) {}

  // With the system's session on the main run loop.
  static std::shared_ptr<DiskArbitrationEventSource> initWithContext(void* configurationContext);
  // With a manager of the caller's (tests).
  static std::shared_ptr<DiskArbitrationEventSource> initWithContext(void* configurationContext,
                                                                     std::unique_ptr<DiskArbitrationManager> manager);

  bool start() override;
  bool stop() override;

  DiskArbitrationManager& manager() { return *manager_; }

 private:
  std::unique_ptr<DiskArbitrationManager> manager_;
};

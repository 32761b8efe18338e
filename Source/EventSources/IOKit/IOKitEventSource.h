#pragma once
// The event source that turns services published in and removed from the I/O registry into
// IOServiceRegister and IOServiceTerminate events, thrown at once on its configuration's bus. Runs
// only when a configuration names its class.

#include <memory>

#include "Source/EventSources/IOKit/IOKitManager.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

class IOKitEventSource final : public QVFComponent,
                               public QVFEventSourceProtocol,
                               public std::enable_shared_from_this<IOKitEventSource> {
 public:
  IOKitEventSource(void* configurationContext, std::unique_ptr<IOKitManager> manager)
      : QVFComponent(configurationContext), manager_(std::move(manager)) {}

  // On the system's registry.
  static std::shared_ptr<IOKitEventSource> initWithContext(void* configurationContext);
  // With a manager of the caller's (tests).
  static std::shared_ptr<IOKitEventSource> initWithContext(void* configurationContext,
                                                           std::unique_ptr<IOKitManager> manager);

  bool start() override;
  bool stop() override;

  IOKitManager& manager() { return *manager_; }

 private:
  std::unique_ptr<IOKitManager> manager_;
};

#include "Source/EventSources/IOKit/IOKitEventSource.h"

#include "CoreUtils/Log.h"

std::shared_ptr<IOKitEventSource> IOKitEventSource::initWithContext(void* configurationContext) {
  return initWithContext(configurationContext, std::make_unique<IOKitManager>());
}

std::shared_ptr<IOKitEventSource> IOKitEventSource::initWithContext(void* configurationContext,
                                                                    std::unique_ptr<IOKitManager> manager) {
  return std::make_shared<IOKitEventSource>(configurationContext, std::move(manager));
}

bool IOKitEventSource::start() {
  std::weak_ptr<IOKitEventSource> weak = weak_from_this();
  manager_->serviceDidRegister = [weak](const IOServiceInfo& info) {
    auto self = weak.lock();
    if (!self) return;
    auto bus = QVFEventBus::initWithConfigurationContext(self->configurationContext());
    auto event = info.registerEvent();
    if (bus && event) bus->throwImmediate(event);
  };
  manager_->serviceDidTerminate = [weak](const IOServiceInfo& info) {
    auto self = weak.lock();
    if (!self) return;
    auto bus = QVFEventBus::initWithConfigurationContext(self->configurationContext());
    auto event = info.terminateEvent();
    if (bus && event) bus->throwImmediate(event);
  };
  auto started = manager_->start();
  if (!started) {
    Log::error("Could not start IOKitManager. (" + started.error().localizedDescription() + ")");
    return false;
  }
  return true;
}

bool IOKitEventSource::stop() {
  manager_->stop();
  return true;
}

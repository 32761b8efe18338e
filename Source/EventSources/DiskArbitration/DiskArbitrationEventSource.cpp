#include "Source/EventSources/DiskArbitration/DiskArbitrationEventSource.h"

#include "CoreUtils/Log.h"

std::shared_ptr<DiskArbitrationEventSource> DiskArbitrationEventSource::initWithContext(void* configurationContext) {
  return initWithContext(configurationContext, std::make_unique<DiskArbitrationManager>());
}

std::shared_ptr<DiskArbitrationEventSource> DiskArbitrationEventSource::initWithContext(
    void* configurationContext, std::unique_ptr<DiskArbitrationManager> manager) {
  return std::make_shared<DiskArbitrationEventSource>(configurationContext, std::move(manager));
}

bool DiskArbitrationEventSource::start() {
  std::weak_ptr<DiskArbitrationEventSource> weak = weak_from_this();
  manager_->diskDidMount = [weak](const Platform::DiskArbitration::Disk& disk, const DiskInfo& info) {
    auto self = weak.lock();
    if (!self) return;
    auto event = info.mountedEvent(disk);
    if (!event) return;
    if (auto bus = QVFEventBus::initWithConfigurationContext(self->configurationContext())) bus->throwImmediate(event);
  };
  manager_->diskDidUnmount = [weak](const DiskInfo& info) {
    auto self = weak.lock();
    if (!self) return;
    auto event = info.unmountedEvent();
    if (!event) return;
    if (auto bus = QVFEventBus::initWithConfigurationContext(self->configurationContext())) bus->throwImmediate(event);
  };
  auto started = manager_->start();
  if (!started) {
    Log::error("Could not start DiskArbitrationManager. (" + started.error().localizedDescription() + ")");
    return false;
  }
  return true;
}

bool DiskArbitrationEventSource::stop() {
  auto stopped = manager_->stop();
  if (!stopped) {
    Log::error("Could not stop DiskArbitrationManager. (" + stopped.error().localizedDescription() + ")");
    return false;
  }
  return true;
}

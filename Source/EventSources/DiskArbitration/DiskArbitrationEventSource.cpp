#include "Source/EventSources/DiskArbitration/DiskArbitrationEventSource.h"

#include "CoreUtils/Log.h"
#include "Source/EventSources/ThrowImmediate.h"

std::shared_ptr<DiskArbitrationEventSource> DiskArbitrationEventSource::initWithContext(void* configurationContext) {
  return initWithContext(configurationContext, std::make_unique<DiskArbitrationManager>());
}

std::shared_ptr<DiskArbitrationEventSource> DiskArbitrationEventSource::initWithContext(
    void* configurationContext, std::unique_ptr<DiskArbitrationManager> manager) {
  return std::make_shared<DiskArbitrationEventSource>(configurationContext, std::move(manager));
}

bool DiskArbitrationEventSource::start() {
  std::weak_ptr<DiskArbitrationEventSource> weak = weak_from_this();
  // Volumes come and go rarely: each is worth a line in the log.
  manager_->diskDidMount = [weak](const Platform::DiskArbitration::Disk& disk, const DiskInfo& info) {
    Log::info([&] { return "Volume mounted at " + info.volumeMountPoint().value_or("(no mount point)"); });
    EventSources::ThrowImmediate(weak, [&] { return info.mountedEvent(disk); });
  };
  manager_->diskDidUnmount = [weak](const DiskInfo& info) {
    Log::info([&] { return "Volume unmounted from " + info.volumeMountPoint().value_or("(no mount point)"); });
    EventSources::ThrowImmediate(weak, [&] { return info.unmountedEvent(); });
  };
  auto started = manager_->start();
  if (!started) {
    Log::error("Could not start DiskArbitrationManager. (" + started.error().localizedDescription() + ")", "start()");
    return false;
  }
  return true;
}

bool DiskArbitrationEventSource::stop() {
  auto stopped = manager_->stop();
  if (!stopped) {
    Log::error("Could not stop DiskArbitrationManager. (" + stopped.error().localizedDescription() + ")", "stop()");
    return false;
  }
  return true;
}

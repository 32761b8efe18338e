#include "Source/EventSources/IOKit/IOKitEventSource.h"

#include "CoreUtils/Log.h"
#include "Source/EventSources/ThrowImmediate.h"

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
    EventSources::ThrowImmediate(weak, [&] { return info.registerEvent(); });
  };
  manager_->serviceDidTerminate = [weak](const IOServiceInfo& info) {
    EventSources::ThrowImmediate(weak, [&] { return info.terminateEvent(); });
  };
  auto started = manager_->start();
  if (!started) {
    Log::error("Could not start IOKitManager. (" + started.error().localizedDescription() + ")", "start()");
    return false;
  }
  return true;
}

bool IOKitEventSource::stop() {
  manager_->stop();
  return true;
}

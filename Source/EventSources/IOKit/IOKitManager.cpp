#include "Source/EventSources/IOKit/IOKitManager.h"

#include <cstdio>
#include <utility>

namespace IOR = Platform::IORegistry;

namespace {

// How many passes the calling thread is inside: a stop from within a pass must not wait for itself.
thread_local int t_passDepth = 0;

constexpr std::string_view kMatchEveryService = "IOService";

}  // namespace

std::string IOKitManager::Error::localizedDescription() const {
  char text[96];
  std::snprintf(text, sizeof text, "Could not add an I/O registry notification (kern return 0x%08X)",
                static_cast<unsigned>(kernReturn));
  return text;
}

IOKitManager::IOKitManager() : IOKitManager(IOR::NotificationPort::CreateSystem()) {}

IOKitManager::IOKitManager(std::shared_ptr<IOR::NotificationPort> port) : notificationPort_(std::move(port)) {}

IOKitManager::~IOKitManager() {
  // The port holds this object as the callbacks' reference value.
  stop();
}

std::expected<void, IOKitManager::Error> IOKitManager::start() {
  if (!notificationPort_) return std::unexpected(Error{Error::Kind::notificationAddFailed, IOR::kIOReturnNoResources});
  if (registerNotification_ != 0) return {};  // already started
  Platform::RunLoop* loop = Platform::RunLoop::Current();
  if (loop == nullptr) loop = &Platform::RunLoop::Main();
  notificationPort_->AddToRunLoop(*loop);
  runLoopSource_ = loop;

  auto published = notificationPort_->AddMatchingNotification(IOR::NotificationType::kPublish, kMatchEveryService,
                                                              &serviceRegisteredCallback, this);
  if (!published) {
    stop();
    return std::unexpected(Error{Error::Kind::notificationAddFailed, published.error()});
  }
  registerNotification_ = *published;
  serviceRegisteredCallback(this, registerNotification_);  // reports what is present and arms it

  auto terminated = notificationPort_->AddMatchingNotification(IOR::NotificationType::kTerminate, kMatchEveryService,
                                                               &serviceTerminateCallback, this);
  if (!terminated) {
    stop();
    return std::unexpected(Error{Error::Kind::notificationAddFailed, terminated.error()});
  }
  terminateNotification_ = *terminated;
  serviceTerminateCallback(this, terminateNotification_);
  return {};
}

void IOKitManager::stop() {
  if (notificationPort_) {
    if (registerNotification_ != 0) notificationPort_->ReleaseIterator(std::exchange(registerNotification_, 0));
    if (terminateNotification_ != 0) notificationPort_->ReleaseIterator(std::exchange(terminateNotification_, 0));
  }
  if (t_passDepth == 0) callbackGroup_.Wait();
  if (runLoopSource_ != nullptr && notificationPort_) notificationPort_->RemoveFromRunLoop(*runLoopSource_);
  runLoopSource_ = nullptr;
}

void IOKitManager::serviceRegisteredCallback(void* refcon, IOR::IteratorHandle iterator) {
  if (refcon == nullptr) return;
  auto* self = static_cast<IOKitManager*>(refcon);
  self->pass(iterator, self->serviceDidRegister);
}

void IOKitManager::serviceTerminateCallback(void* refcon, IOR::IteratorHandle iterator) {
  if (refcon == nullptr) return;
  auto* self = static_cast<IOKitManager*>(refcon);
  self->pass(iterator, self->serviceDidTerminate);
}

void IOKitManager::pass(IOR::IteratorHandle iterator, const Handler& handler) {
  callbackGroup_.Enter();
  ++t_passDepth;
  while (IOR::Service service = notificationPort_->IteratorNext(iterator)) {
    const IOServiceInfo info = IOServiceInfo::initWithService(service);
    if (handler) handler(info);
  }
  --t_passDepth;
  callbackGroup_.Leave();
}

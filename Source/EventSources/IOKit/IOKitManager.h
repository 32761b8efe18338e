#pragma once
// The I/O registry notification plumbing of the event source: a notification port, the publish and
// terminate registrations on "IOService" (every service), and the passes that turn each notified
// service into an IOServiceInfo for the handlers. Passes run on the run loop of the thread that
// called start, one at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/IORegistry/IORegistry.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Source/EventSources/IOKit/IOServiceInfo.h"

class IOKitManager {
 public:
  struct Error {
    enum class Kind { notificationAddFailed };
    Kind kind = Kind::notificationAddFailed;
    Platform::IORegistry::KernReturn kernReturn = 0;
    std::string localizedDescription() const;
  };
  using Handler = std::function<void(const IOServiceInfo& info)>;

  // On the system's registry.
  IOKitManager();
  // `port` may be none (it could not be made): start then fails.
  explicit IOKitManager(std::shared_ptr<Platform::IORegistry::NotificationPort> port);
  ~IOKitManager();
  IOKitManager(const IOKitManager&) = delete;
  IOKitManager& operator=(const IOKitManager&) = delete;

  // Registers both notifications and reports every service present; on failure undoes what it did.
  std::expected<void, Error> start();
  // Cancels the notifications and waits for a pass in progress.
  void stop();

  Handler serviceDidRegister;
  Handler serviceDidTerminate;

 private:
  static void serviceRegisteredCallback(void* refcon, Platform::IORegistry::IteratorHandle iterator);
  static void serviceTerminateCallback(void* refcon, Platform::IORegistry::IteratorHandle iterator);
  void pass(Platform::IORegistry::IteratorHandle iterator, const Handler& handler);

  std::shared_ptr<Platform::IORegistry::NotificationPort> notificationPort_;
  Platform::RunLoop* runLoopSource_ = nullptr;  // the loop the port was added to by start
  Platform::IORegistry::IteratorHandle registerNotification_ = 0;
  Platform::IORegistry::IteratorHandle terminateNotification_ = 0;
  Platform::Dispatch::Group callbackGroup_;
};

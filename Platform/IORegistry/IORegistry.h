#pragma once
// The I/O registry's service notifications: a notification port, scheduled on a run loop, on which a
// caller registers for services being published or terminated. A registration gives an iterator of
// the matching services; the callback runs (on the port's run loop) when new services are queued on
// an iterator that has been drained, and drains it again. A publish iterator starts with every
// matching service already present, so draining it at once reports them and arms the notification.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/RunLoop/RunLoop.h"

namespace Platform::IORegistry {

// Kernel return codes of the registry (wire values of the source platform).
using KernReturn = std::int32_t;
inline constexpr KernReturn kIOReturnSuccess = 0;
inline constexpr KernReturn kIOReturnError = static_cast<KernReturn>(0xE00002BC);
inline constexpr KernReturn kIOReturnNoResources = static_cast<KernReturn>(0xE00002BE);
inline constexpr KernReturn kIOReturnBadArgument = static_cast<KernReturn>(0xE00002C2);

// The root of every service's class chain, after the service's own classes.
inline constexpr std::string_view kServiceRootChain[] = {"IOService", "IORegistryEntry", "OSObject"};

// One registry entry: its name (none when it cannot be read), its path in the service plane (none
// likewise), and its class followed by every superclass, most-derived first.
struct Entry {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::vector<std::string> classChain;
};
using Service = std::shared_ptr<const Entry>;

enum class NotificationType { kPublish, kTerminate };

struct Change {
  NotificationType type;
  Entry entry;
};

// Where a port's services come from: what is present, and later changes (read when `ChangeFd` is
// readable on the port's run loop, or pushed with NotificationPort::Deliver).
class ServiceSource {
 public:
  virtual ~ServiceSource() = default;
  virtual std::vector<Entry> Present() = 0;
  virtual int ChangeFd() { return -1; }
  virtual std::vector<Change> ReadChanges() { return {}; }
};

using IteratorHandle = std::uint32_t;  // 0 = none
using NotificationCallback = void (*)(void* refcon, IteratorHandle iterator);

class NotificationPort : public std::enable_shared_from_this<NotificationPort> {
 public:
  // None when the source is none.
  static std::shared_ptr<NotificationPort> Create(std::shared_ptr<ServiceSource> source);
  // On the system's registry (sysfs and kernel uevents); none when those cannot be reached.
  static std::shared_ptr<NotificationPort> CreateSystem();

  explicit NotificationPort(std::shared_ptr<ServiceSource> source);
  ~NotificationPort();
  NotificationPort(const NotificationPort&) = delete;
  NotificationPort& operator=(const NotificationPort&) = delete;

  // The port's run-loop source: while added, changes are read and callbacks run on that loop.
  void AddToRunLoop(RunLoop& loop);
  void RemoveFromRunLoop(RunLoop& loop);

  // Registers for services of `matchingClass` (a name in their class chain); the iterator's handle.
  std::expected<IteratorHandle, KernReturn> AddMatchingNotification(NotificationType type,
                                                                    std::string_view matchingClass,
                                                                    NotificationCallback callback, void* refcon);
  // The next queued service, or none; none also arms the iterator's notification.
  Service IteratorNext(IteratorHandle iterator);
  // Ends the registration; its callback is not called again.
  void ReleaseIterator(IteratorHandle iterator);

  // Queues a change on the matching registrations there now; their callbacks run on the port's run
  // loop. Safe from any thread.
  void Deliver(Change change);

 private:
  struct Registration {
    NotificationType type;
    std::string matchingClass;
    NotificationCallback callback;
    void* refcon;
    std::deque<Service> queued;
    bool armed = false;
  };

  void PostFlushLocked();
  void Flush();
  void ReadSource();

  std::shared_ptr<ServiceSource> source_;
  std::mutex mutex_;
  RunLoop* loop_ = nullptr;
  RunLoop::SourceId fdSource_ = 0;
  bool flushPosted_ = false;
  IteratorHandle nextHandle_ = 0x1003;  // handles look like port names: never 0
  std::map<IteratorHandle, Registration> registrations_;
};

}  // namespace Platform::IORegistry

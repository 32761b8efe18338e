#pragma once
// What every session shares: the callback registrations, the queue of notifications that waits while
// the session is not scheduled, and their delivery on the scheduled run loop.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/DiskArbitration.h"

namespace Platform::DiskArbitration {

class CallbackSession : public Session, public std::enable_shared_from_this<CallbackSession> {
 public:
  void scheduleWithRunLoop(RunLoop& loop) override;
  void unscheduleFromRunLoop(RunLoop& loop) override;
  void registerDiskAppearedCallback(DiskAppearedCallback callback, void* context) override;
  void registerDiskDisappearedCallback(DiskDisappearedCallback callback, void* context) override;
  void registerDiskDescriptionChangedCallback(std::vector<std::string> watchedKeys,
                                              DiskDescriptionChangedCallback callback, void* context) override;
  void unregisterCallback(const void* callback, void* context) override;

  std::size_t RegistrationCount();
  bool IsScheduled();

 protected:
  enum class Kind { kAppeared, kDisappeared, kChanged };

  // Queues a notification for every matching registration; delivered on the scheduled loop.
  void Post(Kind kind, Disk disk, std::vector<std::string> changedKeys = {});
  // Called with the session's loop when it is scheduled or unscheduled (under no lock).
  virtual void DidSchedule(RunLoop&) {}
  virtual void WillUnschedule(RunLoop&) {}

 private:
  struct Registration {
    std::uint64_t id;
    Kind kind;
    DiskAppearedCallback diskCallback;  // appeared and disappeared (the same signature)
    DiskDescriptionChangedCallback changedCallback;
    void* context;
    std::vector<std::string> watchedKeys;

    const void* Address() const {
      return diskCallback != nullptr ? reinterpret_cast<const void*>(diskCallback)
                                     : reinterpret_cast<const void*>(changedCallback);
    }
  };
  struct Notification {
    Kind kind;
    Disk disk;
    std::vector<std::string> keys;
    // The registrations the notification is for: those there when it was posted (a replay: the one
    // new registration). One unregistered before delivery is skipped.
    std::vector<std::uint64_t> to;
  };

  void Register(Registration registration);
  // Both under mutex_.
  void Enqueue(Notification notification);
  std::vector<std::uint64_t> TargetsLocked(Kind kind, const std::vector<std::string>& keys) const;
  void PostFlushLocked();
  void Flush();
  void Deliver(const Notification& notification);

  std::mutex mutex_;
  RunLoop* loop_ = nullptr;
  bool flushPosted_ = false;
  std::uint64_t nextId_ = 1;
  std::vector<Registration> registrations_;
  std::deque<Notification> pending_;
};

}  // namespace Platform::DiskArbitration

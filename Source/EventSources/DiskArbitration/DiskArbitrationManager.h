#pragma once
// The disk arbitration session of the event source, its three callbacks and the volumes known to be
// mounted. Callbacks run on the run loop the session is scheduled on (the main one), one at a time.
//
// Known volumes are keyed by the disk's identity (its device number), never by a hash. A volume
// stays known across stop and start, so a restart does not report it again; at start the known
// volumes are compared with the disks present, and one that went away or moved while the source was
// stopped is reported unmounted then, so no unmount is lost and a remount is reported again.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/DiskArbitration.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Source/EventSources/DiskArbitration/DiskInfo.h"
#include "Source/utils/NSError.h"

class DiskArbitrationManager {
 public:
  using DiskDidMount = std::function<void(const Platform::DiskArbitration::Disk& disk, const DiskInfo& info)>;
  using DiskDidUnmount = std::function<void(const DiskInfo& info)>;

  // The system's session on the main run loop.
  DiskArbitrationManager();
  // `session` may be none (no session could be made): the manager then starts and stops doing nothing.
  DiskArbitrationManager(std::shared_ptr<Platform::DiskArbitration::Session> session, Platform::RunLoop& runLoop);
  ~DiskArbitrationManager();
  DiskArbitrationManager(const DiskArbitrationManager&) = delete;
  DiskArbitrationManager& operator=(const DiskArbitrationManager&) = delete;

  // Neither has an error of its own; the result type leaves room for a session that reports one.
  std::expected<void, NSError> start();
  std::expected<void, NSError> stop();

  DiskDidMount diskDidMount;
  DiskDidUnmount diskDidUnmount;

  // The mount points of the volumes known to be mounted, by disk identity.
  std::map<std::string, std::string> knownMountPoints() const;

 private:
  struct KnownMount {
    Platform::DiskArbitration::Url url;
    Platform::DiskArbitration::Description description;  // the one the mount was reported with
  };

  static void mountCallback(const Platform::DiskArbitration::Disk& disk, void* context);
  static void unmountCallback(const Platform::DiskArbitration::Disk& disk, void* context);
  static void descriptionChangedCallback(const Platform::DiskArbitration::Disk& disk,
                                         const std::vector<std::string>& keys, void* context);

  void handleDiskAppeared(const Platform::DiskArbitration::Disk& disk);
  void handleDiskMounted(const Platform::DiskArbitration::Disk& disk,
                         const Platform::DiskArbitration::Description& description,
                         const Platform::DiskArbitration::Url& url);
  void handleDiskDisappeared(const Platform::DiskArbitration::Disk& disk);
  void handleDescriptionChange(const Platform::DiskArbitration::Disk& disk, const std::vector<std::string>& keys);
  // Reports the known volumes that are no longer mounted where they were.
  void reconcile();
  void forget(const std::string& identity, Platform::DiskArbitration::Description description);

  std::shared_ptr<Platform::DiskArbitration::Session> session_;
  Platform::RunLoop& runLoop_;
  Platform::Dispatch::Group callbackGroup_;
  std::map<std::string, KnownMount> knownMounts_;
  bool started_ = false;
};

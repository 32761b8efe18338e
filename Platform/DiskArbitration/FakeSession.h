#pragma once
// A session that a test scripts: disks appear, change and disappear when the test says so, and the
// notifications reach the registered callbacks on the scheduled run loop like the system's session.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/CallbackSession.h"

namespace Platform::DiskArbitration {

class FakeSession final : public CallbackSession {
 public:
  static std::shared_ptr<FakeSession> Create() { return std::make_shared<FakeSession>(); }

  // The disk is present from now on (replayed to new disk-appeared registrations) and reported.
  void Appear(Disk disk);
  // Reports `disk` as it is given (its description may differ from the last one) and forgets it.
  void Disappear(Disk disk);
  // Keeps `disk` as the present one and reports `keys` as changed.
  void Change(Disk disk, std::vector<std::string> keys);

  std::vector<Disk> copyPresentDisks() override;

 private:
  std::mutex mutex_;
  std::vector<Disk> present_;
};

}  // namespace Platform::DiskArbitration

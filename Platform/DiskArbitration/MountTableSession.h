#pragma once
// The system's session on Linux: volumes are the mounts of the process's mount table that sit on a
// block device, and network mounts; each disk is known by its device number. The table is re-read
// whenever the kernel signals a change on it (poll priority event on the mountinfo file, watched on
// the scheduled run loop) and compared with the last reading: a new device appears, a block device
// that is unmounted but still in sysfs changes its description (the volume keys go), and one that is
// gone from both disappears.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/DiskArbitration/CallbackSession.h"

namespace Platform::DiskArbitration {

class MountTableSession final : public CallbackSession {
 public:
  struct Paths {
    std::string mountInfo;  // the mount table
    std::string sysRoot;    // sysfs
    std::string devRoot;    // /dev
  };
  // The paths of the running system under the root prefix.
  static Paths SystemPaths();
  // None when the mount table cannot be opened.
  static std::shared_ptr<MountTableSession> Create(Paths paths);

  MountTableSession(Paths paths, int fd);
  ~MountTableSession() override;

  std::vector<Disk> copyPresentDisks() override;
  // Reads the table again and reports what changed since the last reading.
  void Refresh();

 private:
  struct Known {
    Description description;
    std::optional<Description> wholeDisk;
    bool block = false;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
  };

  void DidSchedule(RunLoop& loop) override;
  void WillUnschedule(RunLoop& loop) override;
  std::map<std::string, Known> ReadDisks(const std::map<std::string, Known>& previous);

  const Paths paths_;
  const int fd_;
  std::mutex refreshMutex_;  // one reading and comparison at a time
  std::map<std::string, Known> disks_;
  std::mutex sourceMutex_;
  RunLoop* loop_ = nullptr;
  RunLoop::SourceId source_ = 0;
};

}  // namespace Platform::DiskArbitration

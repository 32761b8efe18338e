#pragma once
// The system's session on Linux: volumes are the mounts of the process's mount table that sit on a
// block device, and network mounts; each disk is known by its device number. The table is re-read
// whenever it changes and compared with the last reading: a new device appears, a block device that is
// unmounted but still in sysfs changes its description (the volume keys go), and one that is gone from
// both disappears. The kernel's table signals a change with a poll priority event on the mountinfo
// file; a table that is a plain file (one a simulator publishes under the root) signals none, so its
// folder is watched instead for the file being written or renamed into place, and it is read anew.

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

  // `kernelTable`: `fd` is the kernel's table, which signals its changes itself.
  MountTableSession(Paths paths, int fd, bool kernelTable);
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
  std::optional<std::string> ReadTable();
  // Reads the folder watch's events; true when one names the table.
  bool TableFileChanged();

  const Paths paths_;
  const int fd_;
  const bool kernelTable_;
  int watchFd_ = -1;         // the folder watch of a plain-file table while scheduled
  std::mutex refreshMutex_;  // one reading and comparison at a time
  std::map<std::string, Known> disks_;
  std::mutex sourceMutex_;
  RunLoop* loop_ = nullptr;
  RunLoop::SourceId source_ = 0;
};

}  // namespace Platform::DiskArbitration

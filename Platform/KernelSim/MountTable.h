#pragma once
// The kernel's mount table as a plain file the simulator publishes under the root
// ("/proc/self/mountinfo"), for the daemon's disk arbitration source: the root file system, and one
// removable volume that the simulator mounts and unmounts. Each version of the table is written under a
// staging name and renamed into place, so a reader never sees half a table.

#include <string>

namespace Platform::KernelSim {

class MountTable {
 public:
  // The removable volume goes at `volumeMountPoint` when mounted.
  explicit MountTable(std::string volumeMountPoint);

  // Writes the table with the volume mounted or not; false when it cannot be written.
  bool Publish(bool volumeMounted) const;

  const std::string& volumeMountPoint() const { return volumeMountPoint_; }

 private:
  std::string volumeMountPoint_;
};

}  // namespace Platform::KernelSim

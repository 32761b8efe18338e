#include "Platform/DiskArbitration/FakeSession.h"

#include <algorithm>

namespace Platform::DiskArbitration {

void FakeSession::Appear(Disk disk) {
  {
    std::lock_guard guard(mutex_);
    std::erase_if(present_, [&](const Disk& d) { return d.identity() == disk.identity(); });
    present_.push_back(disk);
  }
  Post(Kind::kAppeared, std::move(disk));
}

void FakeSession::Disappear(Disk disk) {
  {
    std::lock_guard guard(mutex_);
    std::erase_if(present_, [&](const Disk& d) { return d.identity() == disk.identity(); });
  }
  Post(Kind::kDisappeared, std::move(disk));
}

void FakeSession::Change(Disk disk, std::vector<std::string> keys) {
  {
    std::lock_guard guard(mutex_);
    auto found = std::ranges::find(present_, disk.identity(), &Disk::identity);
    if (found != present_.end()) *found = disk;
  }
  Post(Kind::kChanged, std::move(disk), std::move(keys));
}

std::vector<Disk> FakeSession::copyPresentDisks() {
  std::lock_guard guard(mutex_);
  return present_;
}

}  // namespace Platform::DiskArbitration

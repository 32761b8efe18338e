#include "Source/Engine/Update/UpdateRunner.h"

#include "Source/Engine/Update/PkgUpdate.h"
#include "Source/Engine/Update/SensorUpdate.h"

#include <thread>
#include <utility>

namespace Actors::Update {

bool UpdateRunner::Start(DownloadState state) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    ++running_;
  }
  // Detached: the runner's owner goes at the bus's stop without waiting for the tool.
  std::thread([self = shared_from_this(), state = std::move(state)] {
    const std::function<bool()> stopped = [self] { return self->stopped(); };
    (void)SensorUpdateDownloaded(state, [&](std::string_view package) { return PerformUpdate(package, stopped); });
    {
      std::lock_guard lock(self->mutex_);
      --self->running_;
    }
    self->idle_.notify_all();
  }).detach();
  return true;
}

void UpdateRunner::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool UpdateRunner::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool UpdateRunner::WaitUntilIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace Actors::Update

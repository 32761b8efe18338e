#include "Source/Actors/LFO/StopWatch.h"

#include <cstdint>

#include "Platform/Clock/Clock.h"

namespace LFO {

std::shared_ptr<StopWatch> StopWatch::Start(std::shared_ptr<Platform::Dispatch::Queue> queue, StopProbe stopping,
                                            std::function<void()> stop) {
  if (!stopping || queue == nullptr) return nullptr;
  auto watch = std::make_shared<StopWatch>(Key{}, std::move(queue), std::move(stopping), std::move(stop));
  watch->schedule();
  return watch;
}

StopWatch::StopWatch(Key, std::shared_ptr<Platform::Dispatch::Queue> queue, StopProbe stopping,
                     std::function<void()> stop)
    : queue_(std::move(queue)), stopping_(std::move(stopping)), stop_(std::move(stop)) {}

void StopWatch::end() {
  StopProbe stopping;
  std::function<void()> stop;
  std::lock_guard lock(lock_);
  stopping = std::move(stopping_);
  stop = std::move(stop_);
  stopping_ = nullptr;
  stop_ = nullptr;
}

void StopWatch::schedule() {
  static constexpr auto kSlice = static_cast<std::uint64_t>(kStopPollSeconds * Platform::kTicksPerSecond);
  queue_->AsyncAfter(kSlice, [self = shared_from_this()] { self->tick(); });
}

void StopWatch::tick() {
  StopProbe stopping;
  std::function<void()> stop;
  {
    std::lock_guard lock(lock_);
    if (!stopping_) return;  // ended
    // Asked under the lock, so end() never lets go of the probe while it is in use.
    if (!stopping_()) return schedule();
    stopping = std::move(stopping_);
    stop = std::move(stop_);
    stopping_ = nullptr;
    stop_ = nullptr;
  }
  if (stop) stop();
}

}  // namespace LFO

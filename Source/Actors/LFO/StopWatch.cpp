#include "Source/Actors/LFO/StopWatch.h"

#include <cstdint>

#include "Platform/Clock/Clock.h"

namespace LFO {

namespace {

struct Watch {
  std::shared_ptr<Platform::Dispatch::Queue> queue;
  StopProbe stopping;
  std::function<bool()> ended;
  std::function<void()> stop;
};

void Schedule(std::shared_ptr<Watch> watch) {
  static constexpr auto kSlice = static_cast<std::uint64_t>(kStopPollSeconds * Platform::kTicksPerSecond);
  auto queue = watch->queue;
  queue->AsyncAfter(kSlice, [watch = std::move(watch)]() mutable {
    if (watch->ended()) return;
    if (watch->stopping()) return watch->stop();
    Schedule(std::move(watch));
  });
}

}  // namespace

void WatchForStop(std::shared_ptr<Platform::Dispatch::Queue> queue, StopProbe stopping, std::function<bool()> ended,
                  std::function<void()> stop) {
  if (!stopping || queue == nullptr) return;
  Schedule(std::make_shared<Watch>(
      Watch{std::move(queue), std::move(stopping), std::move(ended), std::move(stop)}));
}

}  // namespace LFO

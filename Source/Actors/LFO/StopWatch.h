#pragma once
// How a large-file transfer notices a stop it is not told of: the owner of a request (the actor) hands
// over a probe of its bus's stop, and the transfer asks it before each attempt and, while one runs,
// every kStopPollSeconds on a queue that is free to run it. Nothing here blocks.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/Dispatch/Dispatch.h"

namespace LFO {

// True once the request's transfer should end (its bus is stopping).
using StopProbe = std::function<bool()>;
inline constexpr double kStopPollSeconds = 0.1;

class StopWatch : public std::enable_shared_from_this<StopWatch> {
  struct Key {};

 public:
  // Asks `stopping` on `queue` every kStopPollSeconds; the first time it answers true, calls `stop`
  // (outside any lock of the watch) and asks no more. None without a probe.
  static std::shared_ptr<StopWatch> Start(std::shared_ptr<Platform::Dispatch::Queue> queue, StopProbe stopping,
                                          std::function<void()> stop);
  StopWatch(Key, std::shared_ptr<Platform::Dispatch::Queue> queue, StopProbe stopping, std::function<void()> stop);

  // Ends the watch when the watched work has ended: the probe and the stop action, with what they hold
  // (the delivering bus), are let go of here and now, not on the queue's next turn.
  void end();

 private:
  void schedule();
  void tick();

  const std::shared_ptr<Platform::Dispatch::Queue> queue_;
  std::mutex lock_;
  StopProbe stopping_;
  std::function<void()> stop_;
};

}  // namespace LFO

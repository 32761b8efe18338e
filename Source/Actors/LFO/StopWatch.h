#pragma once
// How a large-file transfer notices a stop it is not told of: the owner of a request (the actor) hands
// over a probe of its bus's stop, and the transfer asks it before each attempt and, while one runs,
// every kStopPollSeconds on a queue that is free to run it. Nothing here blocks.

#include <functional>
#include <memory>

#include "Platform/Dispatch/Dispatch.h"

namespace LFO {

// True once the request's transfer should end (its bus is stopping).
using StopProbe = std::function<bool()>;
inline constexpr double kStopPollSeconds = 0.1;

// Asks `stopping` on `queue` every kStopPollSeconds until `ended` answers true; the first time
// `stopping` answers true, calls `stop` and asks no more. Does nothing without a probe. The watch holds
// what the three functions capture (and the queue) until it ends, so they should hold the watched
// work weakly.
void WatchForStop(std::shared_ptr<Platform::Dispatch::Queue> queue, StopProbe stopping,
                  std::function<bool()> ended, std::function<void()> stop);

}  // namespace LFO

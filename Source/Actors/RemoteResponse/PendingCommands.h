#pragma once
// The scripts and exec commands waiting for the remote-response actor's task queue: first in, first
// out, bounded in commands and in bytes, so that a burst of requests cannot make the daemon hold more
// than the bounds whatever their sizes. Bus threads add, the task queue takes one at a time, a stop
// takes all at once. Locked inside: used from every thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "Events/Typed/EventClasses.h"
#include "Source/Events/ObjectLayer/QVFEventBus.h"

class PendingCommands {
 public:
  struct Command {
    std::shared_ptr<QVEventRemoteCommandRequestMacV1> request;
    std::shared_ptr<QVFEventBus> bus;  // the handle that brought the request, for its answers
    std::uint32_t code = 0;
    std::uint64_t stops = 0;  // the actor's stop count when it was queued
    std::size_t bytes = 0;    // BytesOf(request)
  };
  enum class Added : std::uint8_t {
    queued,      // the task queue is already taking commands
    queuedIdle,  // the task queue was idle: the caller schedules it to take commands
    full,        // past a bound: not queued
  };

  PendingCommands(std::size_t maxCommands, std::size_t maxBytes) : maxCommands_(maxCommands), maxBytes_(maxBytes) {}

  // What a queued request is counted as holding: its texts as the core event keeps them (UTF-16, so up
  // to twice their UTF-8 bytes) and a fixed share for its objects and the queue's record.
  static std::size_t BytesOf(const QVEventRemoteCommandRequestMacV1& request);
  static constexpr std::size_t kBytesPerCommand = 2048;

  Added add(Command command);
  // The oldest command; none when empty, and then the taker is idle until an add says queuedIdle.
  std::optional<Command> take();
  // Every command waiting, oldest first (a stop answers them in bulk). A taker at work stays so.
  std::deque<Command> takeAll();

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  const std::size_t maxCommands_;
  const std::size_t maxBytes_;
  mutable std::mutex lock_;
  std::deque<Command> commands_;
  std::size_t bytes_ = 0;
  bool taking_ = false;
};

#pragma once
// The answers a stop of the remote-response actor throws, kept until the bus has delivered them. The
// bus hands its events to their receivers on its worker threads; the sources stopped after the actor
// (the bus bridge, which writes them towards the kernel) must still be running when they arrive. So
// the stop returns only once the bus has let go of every answer it threw (delivered, or turned away
// and counted by the bus), or at a bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Source/Events/Typed/QVEvent.h"

class StopAnswers {
 public:
  // From now on record() keeps what it is given.
  void begin();
  // Keeps `event` while a stop records (thrown on the bus right after).
  void record(const std::shared_ptr<QVEvent>& event);
  // Waits until the bus holds none of the events recorded, or the current clock reaches
  // `deadlineTicks`; ends the recording. Returns how many the bus still held at the bound.
  std::size_t waitDelivered(std::uint64_t deadlineTicks);

 private:
  std::mutex lock_;
  bool recording_ = false;
  std::vector<std::shared_ptr<QVEvent>> events_;
};

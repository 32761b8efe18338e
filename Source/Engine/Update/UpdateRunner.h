#pragma once
// Runs a finished sensor update off the bus thread that completed it: installing the package runs the
// control tool, up to 3 attempts each waited for to its end however long the install takes, and a bus
// thread held that long holds up the bus's stop. A stop does not wait for the attempt in progress (the tool installs
// the package and goes on by itself), but no further attempt, and no update, starts after it.

#include "Source/Engine/Update/DownloadState.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace Actors::Update {

class UpdateRunner : public std::enable_shared_from_this<UpdateRunner> {
 public:
  // The update of `state` on a thread of its own; false (nothing started) once stopped.
  bool Start(DownloadState state);
  void Stop();
  bool stopped() const;
  // Waits (real time) until no update started here is running; false after `limit`.
  bool WaitUntilIdle(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  bool stopped_ = false;
  int running_ = 0;
};

}  // namespace Actors::Update

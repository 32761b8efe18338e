#pragma once
// A manual clock that lives as long as the process, never destroyed: for tests whose threads (a TLS
// stream's engine, the kernel extension's notification thread) may still read the current clock a
// moment after the test that installed it has ended. Tests move it forward by relative amounts only.

#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>

#include "Platform/Clock/Clock.h"
#include "Tests/Support/HangBound.h"

namespace Testing {

inline Platform::ManualClock& ProcessManualClock() {
  static Platform::ManualClock& clock = *new Platform::ManualClock();
  return clock;
}

// Waits until a thread is parked on `clock` with one of `deadlines` while `task` has not ended; false
// once it ended instead, or at the hang bound.
template <typename Result>
bool ParkedUntil(Platform::ManualClock& clock, const std::future<Result>& task,
                 std::initializer_list<std::uint64_t> deadlines) {
  const auto end = std::chrono::steady_clock::now() + TestSupport::kHangBound;
  while (std::chrono::steady_clock::now() < end &&
         task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    for (const std::uint64_t deadline : deadlines) {
      if (clock.WaitForDeadlineFor(deadline, 5)) return true;
    }
  }
  return false;
}

}  // namespace Testing

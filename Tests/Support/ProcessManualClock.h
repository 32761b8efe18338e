#pragma once
// A manual clock that lives as long as the process, never destroyed: for tests whose threads (a TLS
// stream's engine, the kernel extension's notification thread) may still read the current clock a
// moment after the test that installed it has ended. Tests move it forward by relative amounts only.

#include "Platform/Clock/Clock.h"

namespace Testing {

inline Platform::ManualClock& ProcessManualClock() {
  static Platform::ManualClock& clock = *new Platform::ManualClock();
  return clock;
}

}  // namespace Testing

#pragma once
// Runs an operation until it succeeds or the attempts are used up, pausing between attempts on the
// current clock (Platform/Clock, so tests advance time instead of waiting). The last attempt's error
// is the result.

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "CoreUtils/Log.h"
#include "Platform/Clock/Clock.h"

namespace QvControlAgent {

// `operation` returns a Result; `delaySeconds` is the pause after each failed attempt but the last.
template <class Operation>
std::invoke_result_t<Operation&> retrying(int times, double delaySeconds, Operation&& operation) {
  const auto pause = static_cast<std::uint64_t>(std::llround(delaySeconds * Platform::kTicksPerSecond));
  for (int attempt = 1; attempt < times; ++attempt) {
    auto result = operation();
    if (result) return result;
    Log::debug("An attempt failed, will retry. Error: " + result.error().description());
    Platform::CurrentClock().SleepFor(pause);
    Log::debug("Retrying...");
  }
  return operation();
}

}  // namespace QvControlAgent

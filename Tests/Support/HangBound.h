#pragma once
// How long a test waits for what must happen before it calls it a hang. Generous on purpose: a loaded
// machine that is merely slow never fails a test; only a real hang runs into it.

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

inline constexpr std::chrono::minutes kHangBound{2};

// How long an end that must come "at once" (a stop cutting a stalled transfer short) may take on a
// loaded machine. It is far below the real time-outs (five and ten minutes) such an end would
// otherwise wait for, so it still tells a prompt end from one that waited a time-out out.
inline constexpr std::chrono::minutes kPromptBound{1};

// Polls a condition that has no notification of its own until it holds; false at the hang bound.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace TestSupport

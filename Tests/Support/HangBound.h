#pragma once
// How long a test waits for what must happen before it calls it a hang. Generous on purpose: a loaded
// machine that is merely slow never fails a test; only a real hang runs into it.

#include <chrono>

namespace TestSupport {

inline constexpr std::chrono::minutes kHangBound{2};

}  // namespace TestSupport

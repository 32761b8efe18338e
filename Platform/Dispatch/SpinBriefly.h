#pragma once
// A bounded spin for hand-offs expected within microseconds.

#include <chrono>
#include <cstdint>

namespace Platform::Dispatch {

// Spins on the calling thread until `ready()` holds or `nanoseconds` of real time have passed; true when
// it held. Waking a blocked thread costs more than a few microseconds on an idle machine (its CPU sleeps
// deeply), and a thread that spins only this long before it blocks costs nothing once the work stops.
// Real time, not the current clock: this bounds CPU, it is no time-out.
template <class Ready>
bool SpinBriefly(std::uint64_t nanoseconds, Ready&& ready) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
  do {
    for (int i = 0; i < 8; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < end);
  return ready();
}

}  // namespace Platform::Dispatch

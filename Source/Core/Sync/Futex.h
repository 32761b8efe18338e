#pragma once
// Sleeping on a 32-bit word, straight on the kernel's futex. The locks of this folder spin a short,
// bounded while on their own and then sleep here. They do not sleep through std::atomic::wait: the
// standard library's wait yields the processor a few times before it sleeps, and on a loaded machine
// each yield hands the processor to another busy process for a whole time slice, while the lock it
// waits for has long been given back.

#include <atomic>
#include <cstdint>

namespace Utils {

// Sleeps while `*word` holds `expected`; returns at once when it does not, and may return spuriously:
// the caller checks its condition again.
void FutexWait(const std::uint32_t* word, std::uint32_t expected);
// Wakes every thread asleep on `word`.
void FutexWakeAll(const std::uint32_t* word);

inline const std::uint32_t* FutexWord(const std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<const std::uint32_t*>(&word);
}

}  // namespace Utils

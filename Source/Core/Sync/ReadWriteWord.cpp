#include "Source/Core/Sync/ReadWriteWord.h"

#include "Source/Core/Sync/Futex.h"
#include "Source/Core/Sync/SpinPause.h"

namespace Utils {

namespace {
// A bucket is held for a few hundred instructions: a short spin (about a microsecond here) usually
// outlasts the holder, and a sleep costs two system calls. A holder that is still inside after the
// spin has most likely lost its processor: the waiter sleeps and gives its own away.
constexpr int kSpins = 100;
}  // namespace

void ReadWriteWordWait(ReadWriteWord* lock, std::uint32_t seen) {
  std::atomic_ref<std::uint32_t> state(lock->State);
  for (int i = 0; i < kSpins; ++i) {
    SpinPause();
    if (state.load(std::memory_order_relaxed) != seen) return;
  }
  std::atomic_ref<std::uint32_t> waiters(lock->Waiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  while (state.load(std::memory_order_seq_cst) == seen) FutexWait(&lock->State, seen);
  waiters.fetch_sub(1, std::memory_order_relaxed);
}

void ReadWriteWordWake(ReadWriteWord* lock) { FutexWakeAll(&lock->State); }

}  // namespace Utils

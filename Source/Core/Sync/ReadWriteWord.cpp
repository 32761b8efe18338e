#include "Source/Core/Sync/ReadWriteWord.h"

namespace Utils {

namespace {
// A bucket is held for a few hundred instructions: a short spin usually outlasts the holder, and a
// sleep costs two system calls.
constexpr int kSpins = 100;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

void ReadWriteWordWait(ReadWriteWord* lock, std::uint32_t seen) {
  std::atomic_ref<std::uint32_t> state(lock->State);
  for (int i = 0; i < kSpins; ++i) {
    Pause();
    if (state.load(std::memory_order_relaxed) != seen) return;
  }
  std::atomic_ref<std::uint32_t> waiters(lock->Waiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  state.wait(seen, std::memory_order_seq_cst);
  waiters.fetch_sub(1, std::memory_order_relaxed);
}

void ReadWriteWordWake(ReadWriteWord* lock) { std::atomic_ref<std::uint32_t>(lock->State).notify_all(); }

}  // namespace Utils

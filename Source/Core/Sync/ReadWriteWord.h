#pragma once
// A reader-writer lock in two plain 32-bit words, small enough for every bucket of a hash table. A
// reader or a writer that finds it free takes it with one atomic operation and gives it back with
// one, where the system's reader-writer lock needs several. Waiters spin briefly, then sleep on the
// state word. Readers are preferred, like the system lock's default: a writer waits until no reader
// holds the lock. Zero-filled words are a free lock; nothing needs destroying.

#include <atomic>
#include <cstdint>

namespace Utils {

struct ReadWriteWord {
  std::uint32_t State;    // kReadWriteWordWriter while a writer holds it, else the number of readers
  std::uint32_t Waiters;  // threads asleep on State
};

constexpr std::uint32_t kReadWriteWordWriter = 0x80000000u;

// Slow paths: wait until State is no longer `seen`; wake every sleeper.
void ReadWriteWordWait(ReadWriteWord* lock, std::uint32_t seen);
void ReadWriteWordWake(ReadWriteWord* lock);

inline void ReadWriteWordLockShared(ReadWriteWord* lock) {
  std::atomic_ref<std::uint32_t> state(lock->State);
  std::uint32_t seen = state.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & kReadWriteWordWriter) == 0) {
      if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    } else {
      ReadWriteWordWait(lock, seen);
      seen = state.load(std::memory_order_relaxed);
    }
  }
}

inline void ReadWriteWordLockExclusive(ReadWriteWord* lock) {
  std::atomic_ref<std::uint32_t> state(lock->State);
  std::uint32_t seen = 0;
  while (!state.compare_exchange_weak(seen, kReadWriteWordWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    if (seen != 0) ReadWriteWordWait(lock, seen);
    seen = 0;
  }
}

// Releases a hold of either kind: while the caller holds the lock, the writer bit is set exactly when
// the caller is its writer. The new state is published before the waiters are looked at (both
// sequentially consistent), and a waiter counts itself before it looks at the state, so one of the
// two always sees the other.
inline void ReadWriteWordUnlock(ReadWriteWord* lock) {
  std::atomic_ref<std::uint32_t> state(lock->State);
  bool free;
  if ((state.load(std::memory_order_relaxed) & kReadWriteWordWriter) != 0) {
    state.store(0, std::memory_order_seq_cst);
    free = true;
  } else {
    free = state.fetch_sub(1, std::memory_order_seq_cst) == 1;
  }
  if (free && std::atomic_ref<std::uint32_t>(lock->Waiters).load(std::memory_order_seq_cst) != 0) {
    ReadWriteWordWake(lock);
  }
}

}  // namespace Utils

#include "Source/Core/Sync/ReadMostlyLock.h"

#include "Source/Core/Sync/Futex.h"

namespace Utils {

namespace {
// Holds are short: a brief spin usually sees them end; past it the waiter sleeps.
constexpr int kSpins = 100;

// Waits, spinning briefly and then asleep, until `word` no longer holds `value`.
void WaitWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value) {
  for (int i = 0; i < kSpins; ++i) {
    if (word.load(std::memory_order_seq_cst) != value) return;
    SpinPause();
  }
  while (word.load(std::memory_order_seq_cst) == value) FutexWait(FutexWord(word), value);
}
}  // namespace

void ReadMostlyLock::WakeWriter(Slot& slot) { FutexWakeAll(FutexWord(slot.Readers)); }

void ReadMostlyLock::WaitForWriter(Slot& slot) {
  do {
    GiveBack(slot);
    WaitWhile(writer_, 1);
    slot.Readers.fetch_add(1, std::memory_order_seq_cst);
  } while (writer_.load(std::memory_order_seq_cst) != 0);
}

void ReadMostlyLock::Lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    for (std::uint32_t readers = slot.Readers.load(std::memory_order_seq_cst); readers != 0;
         readers = slot.Readers.load(std::memory_order_seq_cst)) {
      WaitWhile(slot.Readers, readers);
    }
  }
}

void ReadMostlyLock::Unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  FutexWakeAll(FutexWord(writer_));
  writers_.unlock();
}

}  // namespace Utils

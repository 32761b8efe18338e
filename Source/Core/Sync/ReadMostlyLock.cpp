#include "Source/Core/Sync/ReadMostlyLock.h"

namespace Utils {

std::uint32_t ReadMostlyLock::SlotOfThisThread() {
  static std::atomic<std::uint32_t> nextSlot{0};
  // Constant-initialised, so reading it needs no per-access initialisation check of the runtime.
  constinit thread_local std::uint32_t slot = kSlots;
  if (slot == kSlots) [[unlikely]] slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

// Reader and writer each announce themselves before looking at the other (sequentially consistent
// operations), so at least one of them sees the other and steps back.
void ReadMostlyLock::LockShared() {
  Slot& slot = slots_[SlotOfThisThread()];
  for (;;) {
    slot.Readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
    UnlockShared();
    writer_.wait(1, std::memory_order_acquire);
  }
}

void ReadMostlyLock::UnlockShared() {
  Slot& slot = slots_[SlotOfThisThread()];
  slot.Readers.fetch_sub(1, std::memory_order_seq_cst);
  if (writer_.load(std::memory_order_seq_cst) != 0) slot.Readers.notify_all();
}

void ReadMostlyLock::Lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    for (std::uint32_t readers = slot.Readers.load(std::memory_order_seq_cst); readers != 0;
         readers = slot.Readers.load(std::memory_order_seq_cst)) {
      slot.Readers.wait(readers, std::memory_order_seq_cst);
    }
  }
}

void ReadMostlyLock::Unlock() {
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

}  // namespace Utils

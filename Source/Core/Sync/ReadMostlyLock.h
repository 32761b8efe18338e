#pragma once
// A reader-writer lock for data that is read far more often than it is changed. Each reader counts
// itself in one of several cache-line-sized slots chosen by its thread, so readers on different cores
// do not fight over one cache line; a writer closes the lock to new readers and waits until every
// slot is empty. Writers are preferred: once one waits, new readers wait behind it, so the lock is not
// recursive for readers (a thread that holds it shared must not take it shared again).

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Utils {

class ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  // Reader and writer each announce themselves before looking at the other (sequentially consistent
  // operations), so at least one of them sees the other and steps back. Inline: every hash-table
  // operation takes and gives back a shared hold.
  void LockShared() {
    Slot& slot = slots_[SlotOfThisThread()];
    slot.Readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) != 0) [[unlikely]] WaitForWriter(slot);
  }
  void UnlockShared() { GiveBack(slots_[SlotOfThisThread()]); }
  void Lock();
  void Unlock();

 private:
  static constexpr std::uint32_t kSlots = 16;
  // Two lines per slot: the processor fetches lines in pairs, so neighbouring slots one line apart
  // would still be shared between threads.
  struct alignas(128) Slot {
    std::atomic<std::uint32_t> Readers{0};
  };
  static std::uint32_t SlotOfThisThread() {
    if (slot_ == kSlots) [[unlikely]] slot_ = nextSlot_.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot_;
  }
  void GiveBack(Slot& slot) {
    slot.Readers.fetch_sub(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) != 0) [[unlikely]] WakeWriter(slot);
  }
  // A writer may sleep on the slot's count: wakes it.
  static void WakeWriter(Slot& slot);
  // A writer holds or waits for the lock: steps back, waits, and takes the shared hold again.
  void WaitForWriter(Slot& slot);

  static inline std::atomic<std::uint32_t> nextSlot_{0};
  // Constant-initialised, so reading it needs no per-access initialisation check of the runtime.
  static constinit inline thread_local std::uint32_t slot_ = kSlots;

  Slot slots_[kSlots];
  alignas(64) std::atomic<std::uint32_t> writer_{0};  // 1 while a writer holds or waits for the lock
  std::mutex writers_;
};

}  // namespace Utils

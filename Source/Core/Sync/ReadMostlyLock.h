#pragma once
// A reader-writer lock for data that is read far more often than it is changed. Each reader counts
// itself in a cache-line-sized slot chosen by its thread, so readers on different cores do not fight
// over one cache line; a writer closes the lock to new readers and waits until every slot is empty.
// Writers are preferred: once one waits, new readers wait behind it, so the lock is not recursive for
// readers (a thread that holds it shared must not take it shared again).
//
// Reader and writer each announce themselves before looking at the other, so at least one of them
// sees the other and steps back. Most readers do this without a locked instruction: a thread owns one
// of the first kOwnedSlots slots (claimed at its first shared hold, given back when it exits), counts
// there with plain stores, and leaves the processor barrier its announcement needs to the writer,
// which makes every running thread of the process execute one (the membarrier system call) before it
// looks at the slots. Writers are rare and pay a few microseconds for it. Threads beyond the owned
// slots, and every thread where that system call is missing, count in shared slots with sequentially
// consistent read-modify-writes.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Utils {

class ReadMostlyLock {
 public:
  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  // Inline: every hash-table operation takes and gives back a shared hold.
  void LockShared() {
    const std::uint32_t index = SlotOfThisThread();
    Slot& slot = slots_[index];
    if (index < kOwnedSlots) [[likely]] {
      slot.Readers.store(slot.Readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the processor barrier is the writer's
      if (writer_.load(std::memory_order_acquire) != 0) [[unlikely]] WaitForWriter(slot, index);
    } else {
      slot.Readers.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) != 0) [[unlikely]] WaitForWriter(slot, index);
    }
  }
  void UnlockShared() {
    const std::uint32_t index = slot_;  // set by LockShared
    GiveBack(slots_[index], index);
  }
  void Lock();
  void Unlock();

 private:
  static constexpr std::uint32_t kOwnedSlots = 16;
  static constexpr std::uint32_t kSharedSlots = 4;
  static constexpr std::uint32_t kUnassigned = ~std::uint32_t{0};
  // Two lines per slot: the processor fetches lines in pairs, so neighbouring slots one line apart
  // would still be shared between threads.
  struct alignas(128) Slot {
    std::atomic<std::uint32_t> Readers{0};
  };
  static std::uint32_t SlotOfThisThread() {
    if (slot_ == kUnassigned) [[unlikely]] slot_ = AssignSlot();
    return slot_;
  }
  // An owned slot when the writer's barrier is available and one is free, else a shared one.
  static std::uint32_t AssignSlot();
  void GiveBack(Slot& slot, std::uint32_t index) {
    if (index < kOwnedSlots) [[likely]] {
      slot.Readers.store(slot.Readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_relaxed) != 0) [[unlikely]] WakeWriter(slot);
    } else {
      slot.Readers.fetch_sub(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) != 0) [[unlikely]] WakeWriter(slot);
    }
  }
  // A writer may sleep on the slot's count: wakes it.
  static void WakeWriter(Slot& slot);
  // A writer holds or waits for the lock: steps back, waits, and takes the shared hold again.
  void WaitForWriter(Slot& slot, std::uint32_t index);

  // Constant-initialised, so reading it needs no per-access initialisation check of the runtime.
  static constinit inline thread_local std::uint32_t slot_ = kUnassigned;

  Slot slots_[kOwnedSlots + kSharedSlots];
  alignas(64) std::atomic<std::uint32_t> writer_{0};  // 1 while a writer holds or waits for the lock
  std::mutex writers_;
};

}  // namespace Utils

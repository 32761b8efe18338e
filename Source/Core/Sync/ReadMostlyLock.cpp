#include "Source/Core/Sync/ReadMostlyLock.h"

#include "Source/Core/Sync/Futex.h"
#include "Source/Core/Sync/SpinPause.h"
#include "Source/Core/Sync/ProcessBarrier.h"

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

// Owned slot indexes in use, one bit each (the same index in every lock).
constinit std::atomic<std::uint32_t> ownedSlots{0};
constinit std::atomic<std::uint32_t> nextSharedSlot{0};

}  // namespace

std::uint32_t ReadMostlyLock::AssignSlot() {
  // Gives the owned slot back when the thread exits. Anything a later exit-time destructor of the
  // thread locks goes through a shared slot.
  struct Owner {
    std::uint32_t Index = kUnassigned;
    ~Owner() {
      if (Index == kUnassigned) return;
      slot_ = kOwnedSlots + nextSharedSlot.fetch_add(1, std::memory_order_relaxed) % kSharedSlots;
      ownedSlots.fetch_and(~(1u << Index), std::memory_order_release);
    }
  };
  if (ProcessBarrierAvailable()) {
    std::uint32_t used = ownedSlots.load(std::memory_order_acquire);
    while (used != (1u << kOwnedSlots) - 1) {
      const auto index = static_cast<std::uint32_t>(__builtin_ctz(~used));
      if (ownedSlots.compare_exchange_weak(used, used | 1u << index, std::memory_order_acquire)) {
        static thread_local Owner owner;
        owner.Index = index;
        return index;
      }
    }
  }
  return kOwnedSlots + nextSharedSlot.fetch_add(1, std::memory_order_relaxed) % kSharedSlots;
}

void ReadMostlyLock::WakeWriter(Slot& slot) { FutexWakeAll(FutexWord(slot.Readers)); }

void ReadMostlyLock::WaitForWriter(Slot& slot, std::uint32_t index) {
  for (;;) {
    GiveBack(slot, index);
    WaitWhile(writer_, 1);
    if (index < kOwnedSlots) {
      slot.Readers.store(slot.Readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_acquire) == 0) return;
    } else {
      slot.Readers.fetch_add(1, std::memory_order_seq_cst);
      if (writer_.load(std::memory_order_seq_cst) == 0) return;
    }
  }
}

void ReadMostlyLock::Lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  // Readers in owned slots announce themselves with plain stores: after this barrier each of them
  // either shows in its slot or sees the writer and steps back.
  if (ProcessBarrierAvailable()) ProcessBarrier();
  for (Slot& slot : slots_) {
    for (std::uint32_t readers = slot.Readers.load(std::memory_order_acquire); readers != 0;
         readers = slot.Readers.load(std::memory_order_acquire)) {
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

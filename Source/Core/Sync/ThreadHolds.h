#pragma once
// Holds on an object that cost the holding thread no atomic read-modify-write and no shared cache
// line. A thread publishes the object in a slot of its own with a plain store and gives it back with
// another; whoever must wait the holds out pays instead: one process-wide memory barrier (membarrier)
// and a scan of every thread's slots.
//
// The protocol is the rundown's, split between the two sides. The holder publishes, then reads the
// object's own "closed" state (a flag the owner keeps); the waiter first sets that state, then calls
// WaitOut. The barrier makes the pair a proper Dekker exchange: either the waiter sees the published
// hold and waits for it, or the holder sees the object closed and gives the hold straight back.
//
// Where the kernel lacks the barrier, or a thread's slots are all taken, Publish answers kNoSlot and
// the caller falls back to an ordinary rundown.

#include <atomic>
#include <cstdint>

namespace QvThreadHolds {

inline constexpr int kNoSlot = -1;
// Holds one thread can publish at once (a thread holds one per bus it is throwing on).
inline constexpr int kSlotsPerThread = 8;

namespace Detail {

// One thread's slots. Only the thread writes them (and `used`); waiters read the slots.
struct alignas(64) ThreadRecord {
  std::atomic<const void*> slots[kSlotsPerThread] = {};
  unsigned used = 0;  // slots at and above this index are empty
  ThreadRecord* next = nullptr;
  ThreadRecord* previous = nullptr;
};

// The calling thread's record (null until its first hold).
inline thread_local ThreadRecord* tRecord = nullptr;
// Threads inside WaitOut; read by every Withdraw, written only by waiters.
inline constinit std::atomic<std::uint32_t> waiters{0};

ThreadRecord* RegisterThisThread();
void WakeWaiters();

}  // namespace Detail

// Publishes a hold on `object` for the calling thread: its slot, or kNoSlot (take another kind of hold).
// The caller then reads the object's closed state and withdraws the hold when it finds it closed.
// Slots are taken above the highest one in use, so a slot freed below it is reused only once those
// above it are free too. Inline: every throw takes one.
inline int Publish(const void* object) {
  Detail::ThreadRecord* record = Detail::tRecord;
  if (record == nullptr) record = Detail::RegisterThisThread();
  const unsigned slot = record->used;  // unsigned: a caller's test for kNoSlot folds away
  if (slot >= kSlotsPerThread) return kNoSlot;
  record->slots[slot].store(object, std::memory_order_relaxed);
  record->used = slot + 1;
  // The caller reads the object's closed state next: the compiler keeps that read after this store,
  // and a waiter's barrier orders the two in the processor.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return static_cast<int>(slot);
}

// Gives up the calling thread's hold in `slot` (from Publish on this thread). The object may be gone
// once this returns: nothing of it is touched here.
inline void Withdraw(int slot) {
  Detail::ThreadRecord* record = Detail::tRecord;
  // Release: what the hold protected is done before a waiter can see the slot empty.
  record->slots[slot].store(nullptr, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // The highest slot: the count drops below it and any empty slots under it.
  if (static_cast<unsigned>(slot) + 1 == record->used) {
    unsigned used = static_cast<unsigned>(slot);
    while (used > 0 && record->slots[used - 1].load(std::memory_order_relaxed) == nullptr) --used;
    record->used = used;
  }
  // A waiter counts itself before its barrier: either it sees this slot empty when it scans, or this
  // read sees it counted.
  if (Detail::waiters.load(std::memory_order_relaxed) != 0) Detail::WakeWaiters();
}

// Returns once no thread holds `object` in a slot. The caller has closed the object first, so that no
// new hold stays. A thread that holds the object itself must withdraw first: it would wait for itself.
void WaitOut(const void* object);

// Whether holds can be published here (the kernel offers the barrier).
bool Available();

}  // namespace QvThreadHolds

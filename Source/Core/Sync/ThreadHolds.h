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

#include <cstdint>

namespace QvThreadHolds {

inline constexpr int kNoSlot = -1;
// Holds one thread can publish at once (a thread holds one per bus it is throwing on).
inline constexpr int kSlotsPerThread = 8;

// Publishes a hold on `object` for the calling thread: its slot, or kNoSlot (take another kind of hold).
// The caller then reads the object's closed state and withdraws the hold when it finds it closed.
// Slots are taken above the highest one in use, so a slot freed below it is reused only once those
// above it are free too.
int Publish(const void* object);

// Gives up the calling thread's hold in `slot` (from Publish on this thread). The object may be gone
// once this returns: nothing of it is touched here.
void Withdraw(int slot);

// Returns once no thread holds `object` in a slot. The caller has closed the object first, so that no
// new hold stays. A thread that holds the object itself must withdraw first: it would wait for itself.
void WaitOut(const void* object);

// Whether holds can be published here (the kernel offers the barrier).
bool Available();

}  // namespace QvThreadHolds

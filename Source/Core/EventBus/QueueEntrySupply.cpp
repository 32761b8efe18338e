// The bus's supply of queue entries as work from outside sees it: an intake mark below the supply's
// bound, a wait for room that the entry given back wakes, and the patient throws of a thread that must
// not skip what it has accepted.

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "Source/Core/EventBus/EventBus.h"

namespace EventBus {
namespace {

// One wait for the whole process, as the owners' wait: an entry given back may wake it after a waiter
// of another bus went. Never destroyed: workers still running at exit give entries back.
std::mutex& RoomLock() {
  static auto* const lock = new std::mutex;
  return *lock;
}
std::condition_variable& RoomChanged() {
  static auto* const changed = new std::condition_variable;
  return *changed;
}

thread_local const std::atomic<bool>* tPatience = nullptr;

}  // namespace

PatientThrows::PatientThrows(const std::atomic<bool>& keepWaiting) : previous_(tPatience) { tPatience = &keepWaiting; }

PatientThrows::~PatientThrows() { tPatience = previous_; }

std::size_t EventBus::IntakeMark() const {
  const std::size_t limit = QueueEntryLimit();
  const std::size_t mark = limit - limit / kQueueEntryReserveShare;
  // A supply too small to keep a reserve still takes one event at a time.
  return mark != 0 ? mark : 1;
}

bool EventBus::WaitForRoom(std::size_t mark, const std::atomic<bool>& keepWaiting) {
  std::unique_lock guard(RoomLock());
  for (;;) {
    if (QueuedEntries() <= mark) return true;
    if (!keepWaiting.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire)) return false;
    // Arm, then look again: an entry given back after the look sees the flag (FreeQueueEntry's fence),
    // and one given back before it is seen by the look.
    const std::size_t armed =
        roomArmed_.load(std::memory_order_relaxed) ? roomMark_.load(std::memory_order_relaxed) : 0;
    roomMark_.store(std::max(armed, mark), std::memory_order_relaxed);
    roomArmed_.store(true, std::memory_order_release);
    FullFence();
    if (QueuedEntries() <= mark) return true;
    RoomChanged().wait(guard);
  }
}

void EventBus::WakeRoomWaitersIfRoom() {
  if (QueuedEntries() > roomMark_.load(std::memory_order_relaxed)) return;
  // The first to see the count at the mark wakes the waiters; each that must wait on arms again.
  if (!roomArmed_.exchange(false, std::memory_order_relaxed)) return;
  WakeRoomWaiters();
}

void EventBus::WakeRoomWaiters() {
  // Through the lock, so a waiter between its look and its sleep is not missed.
  { std::lock_guard guard(RoomLock()); }
  RoomChanged().notify_all();
}

QueueEntry* EventBus::WaitForQueueEntry() {
  const std::atomic<bool>* keepWaiting = tPatience;
  if (keepWaiting == nullptr || QueueEntryLimit() == 0) return nullptr;
  for (;;) {
    // With entries to spare, an allocation that failed found the pool out, which waiting does not mend.
    if (QueuedEntries() >= QueueEntryLimit() && !WaitForRoom(QueueEntryLimit() - 1, *keepWaiting)) return nullptr;
    if (QueueEntry* entry = NewQueueEntry()) return entry;
    if (QueuedEntries() < QueueEntryLimit()) return nullptr;
  }
}

}  // namespace EventBus

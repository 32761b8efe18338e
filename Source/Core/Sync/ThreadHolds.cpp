#include "Source/Core/Sync/ThreadHolds.h"

#include "Source/Core/Sync/ProcessBarrier.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace QvThreadHolds {

namespace {

using Detail::ThreadRecord;
using Detail::tRecord;
using Detail::waiters;

constexpr int kSlots = kSlotsPerThread;

// Every registered thread's record, and where waiters sleep. Never destroyed: threads may still exit
// (and unregister) while static objects are being destroyed.
struct Registry {
  std::mutex lock;
  std::condition_variable released;
  ThreadRecord* head = nullptr;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// A record whose slots are all taken: threads that cannot publish (no barrier, or their own record
// already destroyed at thread exit) point at it, and Publish answers kNoSlot without writing.
ThreadRecord& Unavailable() {
  static ThreadRecord* record = [] {
    auto* full = new ThreadRecord;
    full->used = kSlots;
    return full;
  }();
  return *record;
}

// Registers the thread's record for as long as the thread lives.
struct RecordOwner {
  ThreadRecord record;
  RecordOwner() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    record.next = registry.head;
    if (registry.head != nullptr) registry.head->previous = &record;
    registry.head = &record;
  }
  ~RecordOwner() {
    tRecord = &Unavailable();
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    if (record.previous != nullptr) {
      record.previous->next = record.next;
    } else {
      registry.head = record.next;
    }
    if (record.next != nullptr) record.next->previous = record.previous;
  }
};

bool AnyThreadHolds(const Registry& registry, const void* object) {
  for (const ThreadRecord* record = registry.head; record != nullptr; record = record->next) {
    for (const auto& slot : record->slots) {
      if (slot.load(std::memory_order_acquire) == object) return true;
    }
  }
  return false;
}

}  // namespace

namespace Detail {

ThreadRecord* RegisterThisThread() {
  if (tRecord != nullptr) return tRecord;
  if (!Utils::ProcessBarrierAvailable()) return tRecord = &Unavailable();
  thread_local RecordOwner owner;
  // Set after construction: a record already destroyed (a hold taken from a later thread-exit
  // destructor) has left the unavailable one in place.
  if (tRecord == nullptr) tRecord = &owner.record;
  return tRecord;
}

void WakeWaiters() {
  // Taking the lock orders the wake-up after a waiter's scan.
  Registry& registry = TheRegistry();
  { std::lock_guard guard(registry.lock); }
  registry.released.notify_all();
}

}  // namespace Detail

void WaitOut(const void* object) {
  if (!Utils::ProcessBarrierAvailable()) return;  // then no hold was ever published
  Registry& registry = TheRegistry();
  waiters.fetch_add(1, std::memory_order_seq_cst);
  // Every thread passes a full barrier: a hold published before it is visible to the scan below, and
  // a holder that publishes after it reads the object closed (and gives the hold back).
  Utils::ProcessBarrier();
  {
    std::unique_lock guard(registry.lock);
    registry.released.wait(guard, [&] { return !AnyThreadHolds(registry, object); });
  }
  waiters.fetch_sub(1, std::memory_order_relaxed);
}

bool Available() { return Utils::ProcessBarrierAvailable(); }

}  // namespace QvThreadHolds

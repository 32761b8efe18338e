#include "Source/Core/Sync/ThreadHolds.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace QvThreadHolds {

namespace {

constexpr int kSlots = kSlotsPerThread;

// One thread's slots. Only the thread writes them (and `used`); waiters read the slots.
struct alignas(64) ThreadRecord {
  std::atomic<const void*> slots[kSlots] = {};
  int used = 0;  // slots at and above this index are empty
  ThreadRecord* next = nullptr;
  ThreadRecord* previous = nullptr;
};

// Every registered thread's record, and where waiters sleep. Never destroyed: threads may still exit
// (and unregister) while static objects are being destroyed.
struct Registry {
  std::mutex lock;
  std::condition_variable released;
  ThreadRecord* head = nullptr;
};

// Threads inside WaitOut; read by every Withdraw, written only by waiters.
constinit std::atomic<std::uint32_t> waiters{0};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

bool BarrierReady() {
  static const bool ready = [] {
    const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
    return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return ready;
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

thread_local ThreadRecord* tRecord = nullptr;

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

ThreadRecord* RecordOfThisThread() {
  if (tRecord != nullptr) return tRecord;
  if (!BarrierReady()) return tRecord = &Unavailable();
  thread_local RecordOwner owner;
  // Set after construction: a record already destroyed (a hold taken from a later thread-exit
  // destructor) has left the unavailable one in place.
  if (tRecord == nullptr) tRecord = &owner.record;
  return tRecord;
}

bool AnyThreadHolds(const Registry& registry, const void* object) {
  for (const ThreadRecord* record = registry.head; record != nullptr; record = record->next) {
    for (const auto& slot : record->slots) {
      if (slot.load(std::memory_order_acquire) == object) return true;
    }
  }
  return false;
}

}  // namespace

int Publish(const void* object) {
  ThreadRecord* record = RecordOfThisThread();
  const int slot = record->used;
  if (slot >= kSlots) return kNoSlot;
  record->slots[slot].store(object, std::memory_order_relaxed);
  record->used = slot + 1;
  // The caller reads the object's closed state next: the compiler keeps that read after this store,
  // and a waiter's barrier orders the two in the processor.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return slot;
}

void Withdraw(int slot) {
  ThreadRecord* record = tRecord;
  // Release: what the hold protected is done before a waiter can see the slot empty.
  record->slots[slot].store(nullptr, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  while (record->used > 0 && record->slots[record->used - 1].load(std::memory_order_relaxed) == nullptr) {
    --record->used;
  }
  // A waiter counted itself before its barrier: either it sees this slot empty when it scans, or this
  // read sees it counted. Taking the lock orders the wake-up after its scan.
  if (waiters.load(std::memory_order_relaxed) != 0) {
    Registry& registry = TheRegistry();
    { std::lock_guard guard(registry.lock); }
    registry.released.notify_all();
  }
}

void WaitOut(const void* object) {
  if (!BarrierReady()) return;  // then no hold was ever published
  Registry& registry = TheRegistry();
  waiters.fetch_add(1, std::memory_order_seq_cst);
  // Every thread passes a full barrier: a hold published before it is visible to the scan below, and
  // a holder that publishes after it reads the object closed (and gives the hold back).
  // The process registered for this command when BarrierReady() succeeded; a child of fork() may have
  // to register again.
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
    (void)Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED);
    (void)Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
  }
  {
    std::unique_lock guard(registry.lock);
    registry.released.wait(guard, [&] { return !AnyThreadHolds(registry, object); });
  }
  waiters.fetch_sub(1, std::memory_order_relaxed);
}

bool Available() { return BarrierReady(); }

}  // namespace QvThreadHolds

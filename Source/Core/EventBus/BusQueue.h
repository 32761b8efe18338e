#pragma once
// The bus's worker queues: an unbounded FIFO of items, each a chain of queue entries, served by a fixed
// number of threads that hand each item to the queue's routine. Destroying a queue lets every thread
// finish the item it is running, then hands the items left over to the routine for release.
//
// Producers never take a lock: an item is pushed on a lock-free stack with one compare-and-swap.
// Workers take the whole stack at once under their own lock, turn it into FIFO order behind the items
// already taken, and run them one at a time. A push wakes a worker only when one sleeps without a
// wake-up already on its way, so a burst costs one wake-up; a worker that finds more items waiting
// wakes the next sleeper itself.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NtCompat/Status.h"

namespace EventBus {

// Routine flags: process the chain, or only release it (the queue is being destroyed).
inline constexpr int kQueueProcess = 0;
inline constexpr int kQueueDestroying = 1;

// What a queue links: the first entry of every item starts with this header.
struct QueueItem {
  QueueItem* nextItem;
};

using QueueRoutine = void (*)(void* context, QueueItem* item, int flag);
// Called on a worker thread whenever it runs out of items, before it polls or sleeps, and before it
// ends: what the routine put off for the worker's next items is settled there.
using QueueIdleRoutine = void (*)(void* context);

class BusQueue {
 public:
  BusQueue() = default;
  BusQueue(const BusQueue&) = delete;
  BusQueue& operator=(const BusQueue&) = delete;
  ~BusQueue() { Destroy(); }

  // Starts `threads` worker threads. STATUS_INSUFFICIENT_RESOURCES when a thread cannot be started
  // (the ones started are stopped again).
  NTSTATUS Start(std::uint32_t threads, QueueRoutine routine, void* context, QueueIdleRoutine idle = nullptr);
  // Appends an item; never blocks on the workers. False when the queue is not running (the item is
  // the caller's again).
  bool Push(QueueItem* item);
  void Destroy();

  std::uint32_t ThreadCount() const { return static_cast<std::uint32_t>(threads_.size()); }

 private:
  // Shared with the worker threads, so that a queue destroyed from one of its own workers (the last
  // reference on its owner dropped by a routine) leaves that worker something valid to return to.
  struct Core {
    QueueRoutine routine = nullptr;
    QueueIdleRoutine idleRoutine = nullptr;
    void* context = nullptr;
    // Pushed items, newest first; kClosed once Destroy has begun. Producers write only this line and
    // read `wakeable`.
    alignas(64) std::atomic<QueueItem*> incoming{nullptr};
    // The sleeping workers while no wake-up is on its way, else 0: a push with this 0 wakes nobody.
    alignas(64) std::atomic<std::uint32_t> wakeable{0};
    alignas(64) std::mutex lock;  // the workers' side: everything below
    std::condition_variable available;
    QueueItem* head = nullptr;  // items taken from `incoming`, oldest first
    QueueItem* tail = nullptr;
    std::uint32_t idle = 0;      // workers asleep on `available`
    std::uint32_t signalled = 0;  // wake-ups posted and not yet taken by a sleeper
    bool stopping = false;
  };
  static QueueItem* const kClosed;

  static void Work(const std::shared_ptr<Core>& core);
  // With the lock held: moves the pushed items (or `batch`, a stack taken off `incoming`) behind the
  // taken ones.
  static void TakeIncomingLocked(Core& core);
  static void AppendLocked(Core& core, QueueItem* batch);
  // With the lock held: posts a wake-up to a sleeper that has none yet.
  static void SignalLocked(Core& core);
  static void PublishWakeableLocked(Core& core);
  static bool HasIncoming(const Core& core);

  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace EventBus

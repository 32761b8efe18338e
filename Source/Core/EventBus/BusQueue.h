#pragma once
// The bus's worker queues: an unbounded FIFO of items, each a chain of queue entries, served by a fixed
// number of threads that hand each item to the queue's routine. Destroying a queue lets every thread
// finish the item it is running, then hands the items left over to the routine for release.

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

class BusQueue {
 public:
  BusQueue() = default;
  BusQueue(const BusQueue&) = delete;
  BusQueue& operator=(const BusQueue&) = delete;
  ~BusQueue() { Destroy(); }

  // Starts `threads` worker threads. STATUS_INSUFFICIENT_RESOURCES when a thread cannot be started
  // (the ones started are stopped again).
  NTSTATUS Start(std::uint32_t threads, QueueRoutine routine, void* context);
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
    void* context = nullptr;
    std::mutex lock;
    std::condition_variable available;
    QueueItem* head = nullptr;
    QueueItem* tail = nullptr;
    std::atomic<std::uint32_t> length{0};  // items in the list, read without the lock by spinning workers
    std::uint32_t idle = 0;                // workers asleep on `available`
    std::atomic<bool> stopping{false};
  };
  static void Work(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace EventBus

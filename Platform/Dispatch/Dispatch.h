#pragma once
// Work queues for the object layer: named serial queues (first in, first out, one block at a time on
// the queue's own thread), one process-wide concurrent queue backed by a growing thread pool, groups,
// counting semaphores and cancellable work items. Every timed operation (AsyncAfter, Group::Wait,
// Semaphore::Wait) runs on Platform::CurrentClock(), so tests drive it with a ManualClock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Clock/Clock.h"

namespace Platform::Dispatch {

using Platform::kForever;
using Block = std::move_only_function<void()>;

// Label of the global concurrent queue, as CurrentLabel() reports it on the pool's threads.
inline constexpr std::string_view kGlobalQueueLabel = "qv.root.global";

// A block that can be cancelled until it starts. A cancelled item is skipped by every queue it was
// submitted to; cancelling one that already runs does not stop it.
class WorkItem {
 public:
  explicit WorkItem(Block fn) : fn_(std::move(fn)) {}
  static std::shared_ptr<WorkItem> Create(Block fn) { return std::make_shared<WorkItem>(std::move(fn)); }

  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs the block on the calling thread unless the item is cancelled.
  void Perform();

 private:
  std::atomic<bool> cancelled_{false};
  Block fn_;
};

class Queue {
 public:
  struct Core;

  // A serial queue whose thread is named after the label (its last 15 characters: reverse-DNS labels
  // share their beginning, the end tells the queues apart).
  static std::shared_ptr<Queue> CreateSerial(std::string label);

  // Destroying a serial queue drains it: blocks already submitted with Async/Sync run to the end
  // first (the destructor waits for them, unless it runs on the queue's own thread, in which case the
  // thread finishes them on its own). Blocks scheduled with AsyncAfter that are not due yet are
  // discarded without running.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Async(Block fn);
  void Async(std::shared_ptr<WorkItem> item);
  // Runs `fn` once `delayTicks` have passed on the current clock.
  void AsyncAfter(std::uint64_t delayTicks, Block fn);
  void AsyncAfter(std::uint64_t delayTicks, std::shared_ptr<WorkItem> item);
  // Runs `fn` on the calling thread as a block of this queue: after every block submitted before it
  // and before any submitted after it. While no block of the queue runs, the blocks submitted before
  // it that are still waiting run first on the calling thread too. Calling it from a block of this
  // serial queue (directly or through Sync calls in between) would deadlock; it aborts with a message
  // instead.
  void Sync(Block fn);

  const std::string& Label() const;
  bool IsSerial() const;
  // True when the calling thread runs a block of this queue (also inside nested Sync calls).
  bool IsCurrent() const;
  // Label of the queue whose block the calling thread runs, or empty.
  static std::string CurrentLabel();

  explicit Queue(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

// The process-wide concurrent queue: blocks run in parallel on a pool that grows while blocks wait.
std::shared_ptr<Queue> GlobalQueue();

// Counts outstanding work. Copies refer to the same group, so a block may keep it alive.
class Group {
 public:
  Group();

  void Enter();
  // Aborts when the group has no matching Enter.
  void Leave();
  // Waits until the count drops to zero or the current clock reaches `deadlineTicks`; true when the
  // group became empty.
  bool Wait(std::uint64_t deadlineTicks = kForever);
  // Submits `fn` to `queue` once the group is empty (at once if it already is).
  void Notify(std::shared_ptr<Queue> queue, Block fn);
  // Submits `fn` to `queue` as part of the group.
  void Async(std::shared_ptr<Queue> queue, Block fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A counting semaphore. Copies refer to the same semaphore, so a late Signal from a block that
// outlived a timed-out waiter stays safe.
class Semaphore {
 public:
  // Aborts on a negative count.
  explicit Semaphore(long initial = 0);

  void Signal();
  // Takes one unit, waiting until one is signalled or the current clock reaches `deadlineTicks`;
  // false on time-out.
  bool Wait(std::uint64_t deadlineTicks);
  void Wait() { Wait(kForever); }
  // Takes one unit if one is there, without waiting (and without the clock); false when none is.
  bool TryWait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Platform::Dispatch

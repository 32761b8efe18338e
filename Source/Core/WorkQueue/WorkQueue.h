#pragma once
// WorkQueue::WorkQueue: work items ordered by due time in a pairing heap. A timer thread sleeps until
// the earliest item falls due (or one period at most) and then wakes an idle worker or starts a new
// one, up to the maximum; an item activated already due goes to an idle worker directly. Workers run
// every due item they find and then go idle. Once per period the timer ends idle workers beyond the
// number to keep.
//
// An item is due when its time is at most 1 ms ahead of now. Routines and clean-up routines run
// without the queue's lock, so they may call back into the queue, but a routine must not cancel or
// release its own item (both are refused with STATUS_UNSUCCESSFUL).
//
// Destroying the queue lets each worker finish the item it runs and take no other; every item left,
// also one still due, gets its clean-up routine.

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Containers/PairingHeap.h"
#include "Source/Core/Sync/Thread.h"
#include "Source/Core/WorkQueue/IWorkQueue.h"
#include "Source/Core/WorkQueue/QueueLock.h"
#include "Source/Core/WorkQueue/WakeEvent.h"

namespace WorkQueue {

// Ticks of one millisecond, and the distance within which an item counts as due.
inline constexpr std::uint64_t kTicksPerMillisecond = 10'000;
inline constexpr std::uint64_t kDueWindowTicks = kTicksPerMillisecond;
inline constexpr std::uint32_t kDefaultWorkersKept = 4;
inline constexpr std::uint32_t kDefaultPeriodMilliseconds = 5001;

class WorkQueue : public QVComponent<IWorkQueue> {
 public:
  // `lockKind` non-zero: one unfair lock; zero: a read-write lock. Time comes from the clock that is
  // current at construction; it must outlive the queue.
  WorkQueue(void* context, std::uint8_t lockKind, std::uint32_t maximumWorkers);
  ~WorkQueue() override;

  // Once, after construction: worker records, thread manager, the timer thread.
  NTSTATUS Initialize();

  // The last reference dropped on one of the queue's own workers (by a routine or a clean-up routine)
  // hands the destruction to a thread of its own: the destructor joins every worker, and the worker
  // that dropped it must first return from its routine into a queue that still exists.
  std::uint32_t Release() override;

  NTSTATUS CreateWorkItem(PQV_WORK_HANDLE_ROUTINE routine, PQV_WORK_HANDLE_ROUTINE cleanup, std::uint64_t context,
                          _QV_WORK_HANDLE** handle) override;
  NTSTATUS ActivateWorkItem(_QV_WORK_HANDLE* handle, std::uint32_t delayMilliseconds) override;
  NTSTATUS CancelWorkItem(_QV_WORK_HANDLE* handle) override;
  NTSTATUS ReleaseWorkItem(_QV_WORK_HANDLE* handle) override;
  NTSTATUS CreateAndActivateWorkItem(PQV_WORK_ROUTINE routine, PQV_WORK_ROUTINE cleanup, std::uint64_t context,
                                     std::uint64_t releaseKey, std::uint32_t delayMilliseconds) override;
  void ReleaseWorkItems(std::uint64_t releaseKey) override;
  void GetStats(std::uint32_t* maximumWorkers, std::uint32_t* workersKept, std::uint32_t* periodMilliseconds,
                std::uint32_t* workerThreads, std::uint32_t* busyWorkers) override;
  NTSTATUS SetConfig(std::uint32_t workersKept, std::uint32_t periodMilliseconds) override;
  NTSTATUS AdvanceTimeDelta(std::uint64_t delta) override;

 private:
  friend struct WorkQueueInspector;  // tests look at an item's cancel state

  enum class WorkerPlace : std::uint8_t { kFree, kIdle, kBusy, kTaken };

  struct Worker {
    LIST_ENTRY link;
    WorkQueue* queue = nullptr;
    QV_THREAD thread = nullptr;
    WakeEvent event;
    bool exitRequested = false;
    bool starting = false;  // its thread is being created; the creator stores the handle afterwards
    WorkerPlace place = WorkerPlace::kFree;
  };

  struct Item {
    LIST_ENTRY link;  // in the queue's item list (or a private list while being released by key)
    Utils::_HEAP_NODE* node = nullptr;
    PQV_WORK_HANDLE_ROUTINE handleRoutine = nullptr;
    PQV_WORK_HANDLE_ROUTINE handleCleanup = nullptr;
    PQV_WORK_ROUTINE simpleRoutine = nullptr;
    PQV_WORK_ROUTINE simpleCleanup = nullptr;
    std::thread::id runningThread;  // empty while not running
    std::uint64_t context = 0;
    std::uint64_t rescheduleTime = 0;  // valid while rescheduleRequested
    std::uint64_t releaseKey = 0;      // non-zero only for one-shot items
    std::uint64_t runsEnded = 0;       // cancellers wait for this to move
    bool rescheduleRequested = false;
    bool cancelRequested = false;
  };

  struct BlockedKey {
    LIST_ENTRY link;
    std::uint64_t key;
  };

  static Item* ItemOf(_QV_WORK_HANDLE* handle);
  static _QV_WORK_HANDLE* HandleOf(Item* item);
  static void TimerThreadStart(void* queue);
  static void WorkerThreadStart(void* worker);
  // Destroys the queue once no worker of its own runs on the calling thread.
  void Destroy();

  std::uint64_t Now() const;
  static bool IsDue(std::uint64_t due, std::uint64_t now) { return due <= now || due - now <= kDueWindowTicks; }

  // A new item with the routines, context and release key of `fields`, listed and, with a delay,
  // scheduled under one hold of the lock.
  NTSTATUS CreateItem(const Item& fields, const std::uint32_t* delayMilliseconds, Item** out);
  NTSTATUS DueTime(std::uint32_t delayMilliseconds, std::uint64_t* due) const;
  NTSTATUS Activate(Item* item, std::uint32_t delayMilliseconds);
  void FreeItemLocked(Item* item);
  bool IsKeyBlockedLocked(std::uint64_t key);

  void TimerLoop();
  void TrimIdleWorkers();
  // Asks a worker with a thread to exit and joins it, with the lock let go meanwhile.
  void JoinWorkerLocked(Worker* worker, std::unique_lock<QueueLock>& guard);
  NTSTATUS CreateOrSignalWorker();
  // For an item due at `due`: an idle worker taken off its list to run it, or null when there is
  // none or the item lies ahead. The caller then wakes it, or the timer, with WakeWorkerOrTimer.
  Worker* TakeIdleWorkerForLocked(std::uint64_t due);
  void WakeWorkerOrTimer(Worker* taken);
  void WorkerLoop(Worker* self);
  void FinishRunLocked(Item* item, std::unique_lock<QueueLock>& guard);
  void PlaceWorkerLocked(Worker* worker, WorkerPlace place);
  void StopThreads();

  Platform::Clock* clock_;
  const std::uint32_t maximumWorkers_;
  std::uint32_t workersKept_ = kDefaultWorkersKept;
  std::uint32_t periodMilliseconds_ = kDefaultPeriodMilliseconds;
  std::uint64_t timeDelta_ = 0;

  QueueLock lock_;
  std::condition_variable_any runEnded_;       // a run that a canceller waits for has ended
  std::condition_variable_any startingEnded_;  // a worker's thread has been created (or failed to be)
  WakeEvent queueEvent_;                       // wakes the timer
  Utils::PairingHeap heap_;

  Worker* workers_ = nullptr;
  LIST_ENTRY freeWorkers_;
  LIST_ENTRY idleWorkers_;
  LIST_ENTRY busyWorkers_;
  std::uint32_t idleCount_ = 0;
  std::uint32_t busyCount_ = 0;
  std::uint32_t startingCount_ = 0;

  LIST_ENTRY items_;
  LIST_ENTRY blockedKeys_;

  bool stopping_ = false;
  QV_THREAD timerThread_ = nullptr;
  QV_THREAD_MANAGER threadManager_ = nullptr;
  bool threadManagerCreated_ = false;
};

}  // namespace WorkQueue

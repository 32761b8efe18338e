#include "Source/Core/WorkQueue/WorkQueue.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>

#include "Source/Core/Memory/Pool.h"

namespace WorkQueue {

namespace {

constexpr std::uint32_t kItemTag = PoolTag("QVwi");
constexpr std::uint32_t kWorkerTag = PoolTag("QVwr");

// A one-shot item asked for with a release key that ReleaseWorkItems is releasing right now.
constexpr NTSTATUS kStatusReleaseKeyBlocked = QvStatus(0xC0000189);

constexpr std::uint64_t TicksFromMilliseconds(std::uint64_t ms) { return ms * kTicksPerMillisecond; }

// The queue whose worker the calling thread is, if any.
thread_local const WorkQueue* tWorkerOf = nullptr;

}  // namespace

WorkQueue::WorkQueue(void* context, std::uint8_t lockKind, std::uint32_t maximumWorkers)
    : QVComponent<IWorkQueue>(context),
      clock_(&Platform::CurrentClock()),
      maximumWorkers_(maximumWorkers),
      lock_(lockKind != 0) {
  InitializeListHead(&freeWorkers_);
  InitializeListHead(&idleWorkers_);
  InitializeListHead(&busyWorkers_);
  InitializeListHead(&items_);
  InitializeListHead(&blockedKeys_);
}

WorkQueue::~WorkQueue() {
  StopThreads();
  // Items nobody released: each gets its clean-up routine, as a release would have given it, so the
  // contexts they own are not lost with the queue.
  while (!IsListEmpty(&items_)) {
    Item* item = CONTAINING_RECORD(items_.Flink, Item, link);
    if (item->handleCleanup != nullptr) item->handleCleanup(HandleOf(item), item->context);
    if (item->simpleCleanup != nullptr) item->simpleCleanup(item->context);
    FreeItemLocked(item);
  }
  if (workers_ != nullptr) {
    for (std::uint32_t i = 0; i < maximumWorkers_; ++i) workers_[i].~Worker();
    FreePool(workers_, kWorkerTag);
  }
  if (threadManagerCreated_) QvReleaseThreadManager(threadManager_);
}

std::uint32_t WorkQueue::Release() {
  const std::uint32_t count = DropReference();
  if (count == 0) Destroy();
  return count;
}

void WorkQueue::Destroy() {
  if (tWorkerOf != this) {
    delete this;
    return;
  }
  try {
    std::thread([this] { delete this; }).detach();
  } catch (const std::system_error&) {
    // No thread to hand it to: the queue is left in place rather than freed under its own worker.
  }
}

NTSTATUS WorkQueue::Initialize() {
  if (maximumWorkers_ == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = QvCreateThreadManager(&threadManager_);
  if (!NT_SUCCESS(status)) return status;
  threadManagerCreated_ = true;

  void* block = AllocatePool(NonPagedPool, sizeof(Worker) * maximumWorkers_, kWorkerTag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  workers_ = static_cast<Worker*>(block);
  for (std::uint32_t i = 0; i < maximumWorkers_; ++i) {
    Worker* worker = new (&workers_[i]) Worker();
    worker->queue = this;
    InsertTailList(&freeWorkers_, &worker->link);
  }
  return QvCreateThread(&timerThread_, threadManager_, &WorkQueue::TimerThreadStart, this);
}

// ---------------------------------------------------------------------------------------------------
// Items

WorkQueue::Item* WorkQueue::ItemOf(_QV_WORK_HANDLE* handle) {
  if (handle == nullptr) return nullptr;
  return static_cast<Item*>(Utils::PairingHeap::GetNodeData(reinterpret_cast<Utils::_HEAP_NODE*>(handle)));
}

_QV_WORK_HANDLE* WorkQueue::HandleOf(Item* item) { return reinterpret_cast<_QV_WORK_HANDLE*>(item->node); }

std::uint64_t WorkQueue::Now() const { return clock_->ContinuousTicks() + timeDelta_; }

NTSTATUS WorkQueue::CreateItem(const Item& fields, const std::uint32_t* delayMilliseconds, Item** out) {
  *out = nullptr;
  void* block = AllocatePool(NonPagedPool, sizeof(Item), kItemTag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Item* item = new (block) Item(fields);
  item->node = Utils::PairingHeap::CreateNode(item);
  if (item->node == nullptr) {
    item->~Item();
    FreePool(block, kItemTag);
    return STATUS_UNSUCCESSFUL;
  }

  // Listed and scheduled in one step: once listed, a release by key may free the item at any time.
  NTSTATUS status = STATUS_SUCCESS;
  Worker* taken = nullptr;
  {
    std::lock_guard guard(lock_);
    std::uint64_t due = 0;
    if (item->releaseKey != 0 && IsKeyBlockedLocked(item->releaseKey)) {
      status = kStatusReleaseKeyBlocked;
    } else if (delayMilliseconds != nullptr && NT_SUCCESS(status = DueTime(*delayMilliseconds, &due))) {
      status = heap_.Push(item->node, due);
    }
    if (NT_SUCCESS(status)) InsertTailList(&items_, &item->link);
    if (NT_SUCCESS(status) && delayMilliseconds != nullptr) taken = TakeIdleWorkerForLocked(due);
  }
  if (!NT_SUCCESS(status)) {
    heap_.FreeNode(item->node);
    item->~Item();
    FreePool(block, kItemTag);
    return status;
  }
  if (delayMilliseconds != nullptr) WakeWorkerOrTimer(taken);
  *out = item;
  return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::DueTime(std::uint32_t delayMilliseconds, std::uint64_t* due) const {
  const std::uint64_t now = Now();
  const std::uint64_t delay = TicksFromMilliseconds(delayMilliseconds);
  if (now > UINT64_MAX - delay) return STATUS_INTEGER_OVERFLOW;
  *due = now + delay;
  return STATUS_SUCCESS;
}

// With the lock held (or no thread left): unlinks the item and frees it with its heap node.
void WorkQueue::FreeItemLocked(Item* item) {
  RemoveEntryList(&item->link);
  heap_.FreeNode(item->node);
  item->~Item();
  FreePool(item, kItemTag);
}

bool WorkQueue::IsKeyBlockedLocked(std::uint64_t key) {
  for (LIST_ENTRY* entry = blockedKeys_.Flink; entry != &blockedKeys_; entry = entry->Flink) {
    if (CONTAINING_RECORD(entry, BlockedKey, link)->key == key) return true;
  }
  return false;
}

NTSTATUS WorkQueue::CreateWorkItem(PQV_WORK_HANDLE_ROUTINE routine, PQV_WORK_HANDLE_ROUTINE cleanup,
                                   std::uint64_t context, _QV_WORK_HANDLE** handle) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  if (routine == nullptr) return STATUS_INVALID_PARAMETER;
  Item fields;
  fields.handleRoutine = routine;
  fields.handleCleanup = cleanup;
  fields.context = context;
  Item* item = nullptr;
  const NTSTATUS status = CreateItem(fields, nullptr, &item);
  if (!NT_SUCCESS(status)) return status;
  *handle = HandleOf(item);
  return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::CreateAndActivateWorkItem(PQV_WORK_ROUTINE routine, PQV_WORK_ROUTINE cleanup, std::uint64_t context,
                                              std::uint64_t releaseKey, std::uint32_t delayMilliseconds) {
  if (releaseKey == 0 || routine == nullptr) return STATUS_INVALID_PARAMETER;
  // Nobody holds a handle to a one-shot item: one that cannot be scheduled is not created (the caller
  // keeps its context, so no clean-up routine runs).
  Item fields;
  fields.simpleRoutine = routine;
  fields.simpleCleanup = cleanup;
  fields.context = context;
  fields.releaseKey = releaseKey;
  Item* item = nullptr;
  return CreateItem(fields, &delayMilliseconds, &item);
}

NTSTATUS WorkQueue::ActivateWorkItem(_QV_WORK_HANDLE* handle, std::uint32_t delayMilliseconds) {
  Item* item = ItemOf(handle);
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  return Activate(item, delayMilliseconds);
}

NTSTATUS WorkQueue::Activate(Item* item, std::uint32_t delayMilliseconds) {
  Worker* taken = nullptr;
  {
    std::lock_guard guard(lock_);
    std::uint64_t due = 0;
    const NTSTATUS overflow = DueTime(delayMilliseconds, &due);
    if (!NT_SUCCESS(overflow)) return overflow;
    if (item->runningThread != std::thread::id()) {
      item->rescheduleTime = due;
      item->rescheduleRequested = true;
      return STATUS_SUCCESS;
    }
    const NTSTATUS status = heap_.Push(item->node, due);
    if (!NT_SUCCESS(status)) return status;
    taken = TakeIdleWorkerForLocked(due);
  }
  WakeWorkerOrTimer(taken);
  return STATUS_SUCCESS;
}

// An item pushed already due goes straight to an idle worker, so it costs one wake-up instead of
// two (the timer's, then the worker's). The timer is left alone: the worker takes every due item
// and signals the timer itself when it leaves a future top behind. Without an idle worker (or for
// a future item) the timer is woken, which starts a worker or recomputes its wait.
WorkQueue::Worker* WorkQueue::TakeIdleWorkerForLocked(std::uint64_t due) {
  if (stopping_ || IsListEmpty(&idleWorkers_) || !IsDue(due, Now())) return nullptr;
  Worker* worker = CONTAINING_RECORD(idleWorkers_.Flink, Worker, link);
  PlaceWorkerLocked(worker, WorkerPlace::kTaken);
  return worker;
}

// Without the lock, so the woken worker does not run straight into it. A taken worker is on no list:
// nothing but its own wake-up (or the destructor, which joins it) touches it meanwhile.
void WorkQueue::WakeWorkerOrTimer(Worker* taken) {
  if (taken != nullptr) {
    taken->event.Set();
  } else {
    queueEvent_.Set();
  }
}

NTSTATUS WorkQueue::CancelWorkItem(_QV_WORK_HANDLE* handle) {
  Item* item = ItemOf(handle);
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  std::unique_lock guard(lock_);
  if (Utils::PairingHeap::IsNodeInHeap(item->node)) heap_.Remove(item->node);
  if (item->runningThread == std::thread::id()) return STATUS_SUCCESS;
  if (item->runningThread == std::this_thread::get_id()) return STATUS_UNSUCCESSFUL;
  item->cancelRequested = true;
  const std::uint64_t runsEnded = item->runsEnded;
  runEnded_.wait(guard, [&] { return item->runsEnded != runsEnded; });
  return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::ReleaseWorkItem(_QV_WORK_HANDLE* handle) {
  Item* item = ItemOf(handle);
  if (item == nullptr) return STATUS_INVALID_PARAMETER;
  // The only failure of a cancel: the item runs on this very thread. Freeing it now would pull the
  // item from under its own routine, so it is refused.
  if (CancelWorkItem(handle) == STATUS_UNSUCCESSFUL) return STATUS_UNSUCCESSFUL;
  if (item->handleCleanup != nullptr) item->handleCleanup(handle, item->context);
  if (item->simpleCleanup != nullptr) item->simpleCleanup(item->context);
  std::lock_guard guard(lock_);
  FreeItemLocked(item);
  return STATUS_SUCCESS;
}

void WorkQueue::ReleaseWorkItems(std::uint64_t releaseKey) {
  if (releaseKey == 0) return;
  BlockedKey marker{{}, releaseKey};
  LIST_ENTRY releasing;
  InitializeListHead(&releasing);
  {
    std::lock_guard guard(lock_);
    InsertTailList(&blockedKeys_, &marker.link);
    for (LIST_ENTRY* entry = items_.Flink; entry != &items_;) {
      Item* item = CONTAINING_RECORD(entry, Item, link);
      entry = entry->Flink;
      if (item->releaseKey != releaseKey) continue;
      RemoveEntryList(&item->link);
      InsertTailList(&releasing, &item->link);
      item->releaseKey = 0;
    }
  }
  while (!IsListEmpty(&releasing)) {
    Item* item = CONTAINING_RECORD(releasing.Flink, Item, link);
    if (ReleaseWorkItem(HandleOf(item)) == STATUS_SUCCESS) continue;
    // A one-shot routine releasing its own key: its item goes back to the queue with its key and is
    // freed when its run ends, as every one-shot item is.
    std::lock_guard guard(lock_);
    RemoveEntryList(&item->link);
    InsertTailList(&items_, &item->link);
    item->releaseKey = releaseKey;
  }
  std::lock_guard guard(lock_);
  RemoveEntryList(&marker.link);
}

void WorkQueue::GetStats(std::uint32_t* maximumWorkers, std::uint32_t* workersKept, std::uint32_t* periodMilliseconds,
                         std::uint32_t* workerThreads, std::uint32_t* busyWorkers) {
  std::shared_lock guard(lock_);
  if (maximumWorkers != nullptr) *maximumWorkers = maximumWorkers_;
  if (workersKept != nullptr) *workersKept = workersKept_;
  if (periodMilliseconds != nullptr) *periodMilliseconds = periodMilliseconds_;
  if (workerThreads != nullptr) *workerThreads = busyCount_ + idleCount_;
  if (busyWorkers != nullptr) *busyWorkers = busyCount_;
}

NTSTATUS WorkQueue::SetConfig(std::uint32_t workersKept, std::uint32_t periodMilliseconds) {
  // A period of 0 would make the timer spin without ever waiting.
  if (workersKept > maximumWorkers_ || periodMilliseconds == 0) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard guard(lock_);
    workersKept_ = workersKept;
    periodMilliseconds_ = periodMilliseconds;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WorkQueue::AdvanceTimeDelta(std::uint64_t) { return STATUS_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------------------------------------------
// Timer thread

void WorkQueue::TimerThreadStart(void* queue) { static_cast<WorkQueue*>(queue)->TimerLoop(); }

void WorkQueue::TimerLoop() {
  std::uint64_t lastTrim = 0;  // so the first pass trims
  for (;;) {
    std::uint64_t top = 0;
    bool haveTop = false;
    std::uint64_t period = 0;
    {
      std::shared_lock guard(lock_);
      if (stopping_) return;
      haveTop = NT_SUCCESS(heap_.Top(&top));
      period = TicksFromMilliseconds(periodMilliseconds_);
    }
    std::uint64_t now = Now();
    if (now - lastTrim >= period) {
      TrimIdleWorkers();
      lastTrim = now;
      now = Now();
    }
    // The period is also the longest wait, so trimming keeps its pace while the top lies far ahead.
    std::uint64_t wait = period;
    if (haveTop) {
      if (IsDue(top, now)) {
        // A worker that cannot be started now is retried on the next pass.
        (void)CreateOrSignalWorker();
      } else {
        wait = std::min(period, (top - now) / kTicksPerMillisecond * kTicksPerMillisecond);
      }
    }
    queueEvent_.WaitUntil(*clock_, Platform::AddTicks(now, wait));
  }
}

void WorkQueue::TrimIdleWorkers() {
  std::unique_lock guard(lock_);
  LIST_ENTRY setAside;
  InitializeListHead(&setAside);
  std::uint32_t setAsideCount = 0;
  while (busyCount_ + idleCount_ + setAsideCount > workersKept_ && !IsListEmpty(&idleWorkers_)) {
    Worker* worker = CONTAINING_RECORD(RemoveHeadList(&idleWorkers_), Worker, link);
    --idleCount_;
    if (worker->starting) {
      // Its creator has not stored the thread handle yet: nothing to join.
      InsertTailList(&setAside, &worker->link);
      ++setAsideCount;
      continue;
    }
    worker->place = WorkerPlace::kTaken;
    JoinWorkerLocked(worker, guard);
    worker->exitRequested = false;
    worker->event.Reset();
    PlaceWorkerLocked(worker, WorkerPlace::kFree);
  }
  while (!IsListEmpty(&setAside)) {
    InsertTailList(&idleWorkers_, RemoveHeadList(&setAside));
    ++idleCount_;
  }
}

void WorkQueue::JoinWorkerLocked(Worker* worker, std::unique_lock<QueueLock>& guard) {
  worker->exitRequested = true;
  guard.unlock();
  worker->event.Set();
  QvWaitForExitThread(worker->thread, threadManager_);
  guard.lock();
  worker->thread = nullptr;
}

NTSTATUS WorkQueue::CreateOrSignalWorker() {
  std::unique_lock guard(lock_);
  if (!IsListEmpty(&idleWorkers_)) {
    Worker* worker = CONTAINING_RECORD(idleWorkers_.Flink, Worker, link);
    PlaceWorkerLocked(worker, WorkerPlace::kTaken);
    worker->event.Set();
    return STATUS_SUCCESS;
  }
  // While stopping no thread is started: the destructor joins only threads it knows of.
  if (stopping_ || IsListEmpty(&freeWorkers_)) return STATUS_SUCCESS;
  Worker* worker = CONTAINING_RECORD(freeWorkers_.Flink, Worker, link);
  PlaceWorkerLocked(worker, WorkerPlace::kTaken);
  worker->starting = true;
  ++startingCount_;
  guard.unlock();
  QV_THREAD thread = nullptr;
  const NTSTATUS status = QvCreateThread(&thread, threadManager_, &WorkQueue::WorkerThreadStart, worker);
  guard.lock();
  worker->starting = false;
  --startingCount_;
  if (NT_SUCCESS(status)) {
    worker->thread = thread;
  } else {
    PlaceWorkerLocked(worker, WorkerPlace::kFree);
  }
  startingEnded_.notify_all();
  return status;
}

// ---------------------------------------------------------------------------------------------------
// Workers

void WorkQueue::PlaceWorkerLocked(Worker* worker, WorkerPlace place) {
  switch (worker->place) {
    case WorkerPlace::kFree:
      RemoveEntryList(&worker->link);
      break;
    case WorkerPlace::kIdle:
      RemoveEntryList(&worker->link);
      --idleCount_;
      break;
    case WorkerPlace::kBusy:
      RemoveEntryList(&worker->link);
      --busyCount_;
      break;
    case WorkerPlace::kTaken:
      break;
  }
  worker->place = place;
  switch (place) {
    case WorkerPlace::kFree:
      InsertTailList(&freeWorkers_, &worker->link);
      break;
    case WorkerPlace::kIdle:
      InsertTailList(&idleWorkers_, &worker->link);
      ++idleCount_;
      break;
    case WorkerPlace::kBusy:
      InsertTailList(&busyWorkers_, &worker->link);
      ++busyCount_;
      break;
    case WorkerPlace::kTaken:
      break;
  }
}

void WorkQueue::WorkerThreadStart(void* worker) {
  auto* self = static_cast<Worker*>(worker);
  tWorkerOf = self->queue;
  self->queue->WorkerLoop(self);
  tWorkerOf = nullptr;
}

void WorkQueue::WorkerLoop(Worker* self) {
  std::unique_lock guard(lock_);
  for (;;) {
    if (self->exitRequested) return;
    PlaceWorkerLocked(self, WorkerPlace::kBusy);
    // Once stopping, no further item is taken: an item that keeps itself due (re-armed at once, or a
    // one-shot item making its successor) would otherwise keep this loop, and the destructor joining
    // it, going for ever. The items left get their clean-up from the destructor.
    while (!stopping_) {
      const std::uint64_t now = Now();
      std::uint64_t top = 0;
      if (!NT_SUCCESS(heap_.Top(&top))) break;
      if (!IsDue(top, now)) {
        queueEvent_.Set();  // the timer recomputes its wait
        break;
      }
      Item* item = static_cast<Item*>(Utils::PairingHeap::GetNodeData(heap_.Pop()));
      bool nextDue = false;
      std::uint64_t next = 0;
      if (NT_SUCCESS(heap_.Top(&next))) {
        if (IsDue(next, now)) {
          nextDue = true;
        } else {
          queueEvent_.Set();
        }
      }
      item->runningThread = std::this_thread::get_id();
      guard.unlock();
      if (nextDue) (void)CreateOrSignalWorker();
      if (item->handleRoutine != nullptr) {
        item->handleRoutine(HandleOf(item), item->context);
      } else {
        item->simpleRoutine(item->context);
      }
      guard.lock();
      FinishRunLocked(item, guard);
    }
    PlaceWorkerLocked(self, WorkerPlace::kIdle);
    guard.unlock();
    self->event.Wait();
    guard.lock();
    if (stopping_) return;
  }
}

void WorkQueue::FinishRunLocked(Item* item, std::unique_lock<QueueLock>& guard) {
  item->runningThread = std::thread::id();
  if (item->rescheduleRequested) {
    // The item left the heap when it was popped and nothing pushes a running item, so this succeeds.
    if (!item->cancelRequested) (void)heap_.Push(item->node, item->rescheduleTime);
    item->rescheduleRequested = false;
    item->rescheduleTime = 0;
  }
  ++item->runsEnded;
  if (item->cancelRequested) {
    if (Utils::PairingHeap::IsNodeInHeap(item->node)) heap_.Remove(item->node);
    item->cancelRequested = false;
    runEnded_.notify_all();
  }
  if (item->releaseKey != 0) {
    if (item->simpleCleanup != nullptr) {
      item->releaseKey = 0;  // ReleaseWorkItems leaves it alone from now on
      guard.unlock();
      item->simpleCleanup(item->context);
      guard.lock();
    }
    FreeItemLocked(item);
  }
}

// ---------------------------------------------------------------------------------------------------
// Shutdown

void WorkQueue::StopThreads() {
  if (timerThread_ == nullptr) return;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  queueEvent_.Set();
  QvWaitForExitThread(timerThread_, threadManager_);
  timerThread_ = nullptr;

  std::unique_lock guard(lock_);
  // A worker may be starting another one right now; wait for it to store the handle, so every
  // thread is joined.
  startingEnded_.wait(guard, [this] { return startingCount_ == 0; });
  for (std::uint32_t i = 0; i < maximumWorkers_; ++i) {
    Worker* worker = &workers_[i];
    if (worker->thread != nullptr) JoinWorkerLocked(worker, guard);
  }
}

}  // namespace WorkQueue

#include "Source/Core/WorkQueue/Queue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Sync/Thread.h"

namespace Utils {

namespace {

constexpr std::uint32_t kQueueTag = PoolTag("QVqu");

// What the threads work on. It lives until the queue and every thread are done with it, so that a
// queue destroyed from one of its own threads (its owner released by a routine) leaves that thread
// something valid to return to.
struct QueueState {
  QueueState(PQUEUE_ROUTINE routine, void* context) : routine(routine), context(context) {
    InitializeListHead(&entries);
  }

  PQUEUE_ROUTINE routine;
  void* context;
  std::mutex mutex;
  std::condition_variable available;
  LIST_ENTRY entries;
  LIST_ENTRY stopMarker;                // never handed to the routine
  std::atomic<std::uint32_t> users{1};  // the queue, and each thread started

  static void Unuse(QueueState* state) {
    if (state->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
  }
};

class Queue final : public IQueue {
 public:
  Queue(PQUEUE_ROUTINE routine, void* context) : state_(new (std::nothrow) QueueState(routine, context)) {}
  ~Queue() override;

  bool Valid() const { return state_ != nullptr; }
  NTSTATUS Start(std::uint32_t threadCount);
  void Enqueue(LIST_ENTRY* entry) override;
  bool InWorkerThread() override { return currentState_ == state_; }

 private:
  static void ThreadStart(void* state);
  static void ThreadLoop(QueueState& state);
  void Stop();

  static thread_local QueueState* currentState_;

  QueueState* state_;
  QV_THREAD* threads_ = nullptr;
  std::uint32_t threadCount_ = 0;
};

thread_local QueueState* Queue::currentState_ = nullptr;

Queue::~Queue() {
  if (state_ == nullptr) return;
  Stop();
  FreePool(threads_, kQueueTag);
  QueueState::Unuse(state_);
}

NTSTATUS Queue::Start(std::uint32_t threadCount) {
  if (threadCount == 0) return STATUS_SUCCESS;
  threads_ = static_cast<QV_THREAD*>(AllocatePool(NonPagedPool, sizeof(QV_THREAD) * threadCount, kQueueTag));
  if (threads_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (; threadCount_ < threadCount; ++threadCount_) {
    state_->users.fetch_add(1, std::memory_order_relaxed);
    const NTSTATUS status = QvCreateThread(&threads_[threadCount_], nullptr, &Queue::ThreadStart, state_);
    if (!NT_SUCCESS(status)) {
      state_->users.fetch_sub(1, std::memory_order_relaxed);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

void Queue::Enqueue(LIST_ENTRY* entry) {
  {
    std::lock_guard guard(state_->mutex);
    InsertTailList(&state_->entries, entry);
  }
  state_->available.notify_one();
}

void Queue::ThreadStart(void* argument) {
  auto* state = static_cast<QueueState*>(argument);
  currentState_ = state;
  ThreadLoop(*state);
  currentState_ = nullptr;
  QueueState::Unuse(state);
}

void Queue::ThreadLoop(QueueState& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.available.wait(lock, [&] { return !IsListEmpty(&state.entries); });
    LIST_ENTRY* entry = RemoveHeadList(&state.entries);
    if (entry == &state.stopMarker) {
      // Leave the marker for the next thread and pass the wake-up on.
      InsertHeadList(&state.entries, &state.stopMarker);
      state.available.notify_one();
      return;
    }
    lock.unlock();
    state.routine(entry, 0, state.context);
    lock.lock();
  }
}

void Queue::Stop() {
  QueueState& state = *state_;
  {
    std::lock_guard guard(state.mutex);
    InsertHeadList(&state.entries, &state.stopMarker);
  }
  state.available.notify_one();
  for (std::uint32_t i = 0; i < threadCount_; ++i) {
    if (QvIsCurrentThread(threads_[i])) {
      QvDetachThread(threads_[i]);  // destroyed from its own routine: it ends once that returns
    } else {
      QvWaitForExitThread(threads_[i]);
    }
  }
  threadCount_ = 0;
  // Every other thread has ended, and this one is inside its routine: no thread takes entries any
  // more. Those on either side of the marker (a routine may have queued behind it) are handed back in
  // order; the marker stays, so that a thread returning from its routine ends at once.
  std::unique_lock lock(state.mutex);
  LIST_ENTRY* at = state.entries.Flink;
  while (at != &state.entries) {
    LIST_ENTRY* entry = at;
    at = at->Flink;
    if (entry == &state.stopMarker) continue;
    RemoveEntryList(entry);
    lock.unlock();
    state.routine(entry, 1, state.context);
    lock.lock();
    at = state.entries.Flink;  // the routine may have queued more
  }
}

}  // namespace

NTSTATUS CreateQueueInstance(PQUEUE_ROUTINE routine, std::uint32_t threadCount, void* /*reserved1*/,
                             void* /*reserved2*/, void* context, IQueue** queue) {
  if (queue == nullptr) return STATUS_INVALID_PARAMETER;
  *queue = nullptr;
  if (routine == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow) Queue(routine, context);
  if (created == nullptr || !created->Valid()) {
    delete created;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = created->Start(threadCount);
  if (!NT_SUCCESS(status)) {
    delete created;
    return status;
  }
  *queue = created;
  return STATUS_SUCCESS;
}

}  // namespace Utils

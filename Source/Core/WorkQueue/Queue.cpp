#include "Source/Core/WorkQueue/Queue.h"

#include <condition_variable>
#include <mutex>
#include <new>

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Sync/Thread.h"

namespace Utils {

namespace {

constexpr std::uint32_t kQueueTag = PoolTag("QVqu");

class Queue final : public IQueue {
 public:
  Queue(PQUEUE_ROUTINE routine, void* context) : routine_(routine), context_(context) { InitializeListHead(&entries_); }
  ~Queue() override;

  NTSTATUS Start(std::uint32_t threadCount);
  void Enqueue(LIST_ENTRY* entry) override;
  bool InWorkerThread() override { return currentQueue_ == this; }

 private:
  static void ThreadStart(void* queue);
  void ThreadLoop();
  void Stop();

  static thread_local Queue* currentQueue_;

  PQUEUE_ROUTINE routine_;
  void* context_;
  std::mutex mutex_;
  std::condition_variable available_;
  LIST_ENTRY entries_;
  LIST_ENTRY stopMarker_;  // never handed to the routine
  QV_THREAD* threads_ = nullptr;
  std::uint32_t threadCount_ = 0;
};

thread_local Queue* Queue::currentQueue_ = nullptr;

Queue::~Queue() {
  Stop();
  FreePool(threads_, kQueueTag);
}

NTSTATUS Queue::Start(std::uint32_t threadCount) {
  if (threadCount == 0) return STATUS_SUCCESS;
  threads_ = static_cast<QV_THREAD*>(AllocatePool(NonPagedPool, sizeof(QV_THREAD) * threadCount, kQueueTag));
  if (threads_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (; threadCount_ < threadCount; ++threadCount_) {
    const NTSTATUS status = QvCreateThread(&threads_[threadCount_], nullptr, &Queue::ThreadStart, this);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

void Queue::Enqueue(LIST_ENTRY* entry) {
  {
    std::lock_guard guard(mutex_);
    InsertTailList(&entries_, entry);
  }
  available_.notify_one();
}

void Queue::ThreadStart(void* queue) {
  auto* self = static_cast<Queue*>(queue);
  currentQueue_ = self;
  self->ThreadLoop();
  currentQueue_ = nullptr;
}

void Queue::ThreadLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    available_.wait(lock, [this] { return !IsListEmpty(&entries_); });
    LIST_ENTRY* entry = RemoveHeadList(&entries_);
    if (entry == &stopMarker_) {
      // Leave the marker for the next thread and pass the wake-up on.
      InsertHeadList(&entries_, &stopMarker_);
      available_.notify_one();
      return;
    }
    lock.unlock();
    routine_(entry, 0, context_);
    lock.lock();
  }
}

void Queue::Stop() {
  {
    std::lock_guard guard(mutex_);
    InsertHeadList(&entries_, &stopMarker_);
  }
  available_.notify_one();
  for (std::uint32_t i = 0; i < threadCount_; ++i) QvWaitForExitThread(threads_[i]);
  threadCount_ = 0;
  // No thread is left: the list is ours. The marker is at the head unless a routine queued behind
  // it; entries on either side of it are handed back in order.
  while (!IsListEmpty(&entries_)) {
    LIST_ENTRY* entry = RemoveHeadList(&entries_);
    if (entry != &stopMarker_) routine_(entry, 1, context_);
  }
}

}  // namespace

NTSTATUS CreateQueueInstance(PQUEUE_ROUTINE routine, std::uint32_t threadCount, void* /*reserved1*/,
                             void* /*reserved2*/, void* context, IQueue** queue) {
  if (queue == nullptr) return STATUS_INVALID_PARAMETER;
  *queue = nullptr;
  if (routine == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow) Queue(routine, context);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = created->Start(threadCount);
  if (!NT_SUCCESS(status)) {
    delete created;
    return status;
  }
  *queue = created;
  return STATUS_SUCCESS;
}

}  // namespace Utils

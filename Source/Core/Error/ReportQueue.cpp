#include "Source/Core/Error/ReportQueue.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace Error {

struct ReportQueue {
  ReportQueueRoutine routine;
  void* context;
  std::mutex lock;
  std::condition_variable wake;
  LIST_ENTRY entries;
  bool stopping = false;
  std::thread thread;
};

namespace {

void Run(ReportQueue* queue) {
  std::unique_lock guard(queue->lock);
  for (;;) {
    queue->wake.wait(guard, [&] { return queue->stopping || !IsListEmpty(&queue->entries); });
    if (queue->stopping) return;
    LIST_ENTRY* entry = RemoveHeadList(&queue->entries);
    guard.unlock();
    queue->routine(entry, 0, queue->context);
    guard.lock();
  }
}

}  // namespace

NTSTATUS CreateReportQueue(ReportQueueRoutine routine, void* context, ReportQueue** out) {
  if (routine == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  auto* queue = new (std::nothrow) ReportQueue{routine, context, {}, {}, {}, false, {}};
  if (queue == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  InitializeListHead(&queue->entries);
  try {
    queue->thread = std::thread(Run, queue);
  } catch (const std::system_error&) {
    delete queue;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = queue;
  return STATUS_SUCCESS;
}

void EnqueueReport(ReportQueue* queue, LIST_ENTRY* entry) {
  {
    std::lock_guard guard(queue->lock);
    InsertTailList(&queue->entries, entry);
  }
  queue->wake.notify_one();
}

void DestroyReportQueue(ReportQueue* queue) {
  if (queue == nullptr) return;
  {
    std::lock_guard guard(queue->lock);
    queue->stopping = true;
  }
  queue->wake.notify_all();
  queue->thread.join();
  while (!IsListEmpty(&queue->entries)) queue->routine(RemoveHeadList(&queue->entries), 1, queue->context);
  delete queue;
}

}  // namespace Error

#include "Source/Core/EventBus/BusQueue.h"

#include "Source/Core/EventBus/CpuRelax.h"

#include <exception>

namespace EventBus {

NTSTATUS BusQueue::Start(std::uint32_t threads, QueueRoutine routine, void* context) {
  try {
    core_ = std::make_shared<Core>();
    core_->routine = routine;
    core_->context = context;
    threads_.reserve(threads);
    for (std::uint32_t i = 0; i < threads; ++i) threads_.emplace_back([core = core_] { Work(core); });
  } catch (const std::exception&) {
    Destroy();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

bool BusQueue::Push(QueueItem* item) {
  if (!core_) return false;
  Core& core = *core_;
  item->nextItem = nullptr;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(core.lock);
    // Once Destroy has begun nothing may be added: it hands back only what was queued before.
    if (core.stopping.load(std::memory_order_relaxed)) return false;
    if (core.tail == nullptr) {
      core.head = item;
    } else {
      core.tail->nextItem = item;
    }
    core.tail = item;
    core.length.fetch_add(1, std::memory_order_release);
    wake = core.idle > 0;
  }
  // Busy workers look at the list again before they sleep, so only idle ones need a wake-up.
  if (wake) core.available.notify_one();
  return true;
}

namespace {

// Polls before a worker sleeps: an item pushed meanwhile is taken without a wake-up (a system call on
// both sides), which is what a steady stream of throws would otherwise pay per event.
constexpr int kSpinRounds = 2000;

}  // namespace

void BusQueue::Work(const std::shared_ptr<Core>& shared) {
  Core& core = *shared;
  std::unique_lock<std::mutex> guard(core.lock);
  for (;;) {
    if (core.head == nullptr && !core.stopping.load(std::memory_order_relaxed)) {
      guard.unlock();
      for (int i = 0; i < kSpinRounds && core.length.load(std::memory_order_acquire) == 0 &&
                      !core.stopping.load(std::memory_order_relaxed);
           ++i) {
        CpuRelax();
      }
      guard.lock();
    }
    while (core.head == nullptr && !core.stopping.load(std::memory_order_relaxed)) {
      ++core.idle;
      core.available.wait(guard);
      --core.idle;
    }
    if (core.stopping.load(std::memory_order_relaxed)) return;
    QueueItem* item = core.head;
    core.head = item->nextItem;
    if (core.head == nullptr) core.tail = nullptr;
    core.length.fetch_sub(1, std::memory_order_relaxed);
    guard.unlock();
    core.routine(core.context, item, kQueueProcess);
    guard.lock();
  }
}

void BusQueue::Destroy() {
  // core_ itself stays until the queue is destroyed: Push reads it without a lock, from any thread.
  if (!core_) return;
  std::shared_ptr<Core> core = core_;
  {
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->stopping.load(std::memory_order_relaxed)) return;
    core->stopping.store(true, std::memory_order_relaxed);
  }
  core->available.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();  // destroyed from its own routine: it ends once that routine returns
    } else {
      t.join();
    }
  }
  threads_.clear();
  QueueItem* left;
  {
    std::lock_guard<std::mutex> guard(core->lock);
    left = core->head;
    core->head = core->tail = nullptr;
    core->length.store(0, std::memory_order_relaxed);
  }
  while (left != nullptr) {
    QueueItem* next = left->nextItem;
    core->routine(core->context, left, kQueueDestroying);
    left = next;
  }
}

}  // namespace EventBus

#include "Source/Core/EventBus/BusQueue.h"

#include <exception>

#include "Source/Core/Sync/SpinPause.h"

namespace EventBus {

// Never a real item: items are aligned, so an address of 1 cannot be one.
QueueItem* const BusQueue::kClosed = reinterpret_cast<QueueItem*>(std::uintptr_t{1});

NTSTATUS BusQueue::Start(std::uint32_t threads, QueueRoutine routine, void* context, QueueIdleRoutine idle) {
  try {
    core_ = std::make_shared<Core>();
    core_->routine = routine;
    core_->idleRoutine = idle;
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
  QueueItem* head = core.incoming.load(std::memory_order_relaxed);
  do {
    // Once Destroy has begun nothing may be added: it hands back only what was queued before.
    if (head == kClosed) return false;
    item->nextItem = head;
  } while (!core.incoming.compare_exchange_weak(head, item, std::memory_order_seq_cst, std::memory_order_relaxed));
  // A worker about to sleep publishes itself in `wakeable` before it looks at `incoming` a last
  // time (both sequentially consistent), so either it sees this item or this load sees it. With a
  // wake-up already posted, the worker it wakes passes the burst on.
  if (core.wakeable.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard<std::mutex> guard(core.lock);
    if (core.signalled == 0) SignalLocked(core);
  }
  return true;
}

bool BusQueue::HasIncoming(const Core& core) {
  QueueItem* head = core.incoming.load(std::memory_order_seq_cst);
  return head != nullptr && head != kClosed;
}

void BusQueue::TakeIncomingLocked(Core& core) {
  QueueItem* batch = core.incoming.load(std::memory_order_relaxed);
  do {
    if (batch == nullptr || batch == kClosed) return;
  } while (!core.incoming.compare_exchange_weak(batch, nullptr, std::memory_order_acquire, std::memory_order_relaxed));
  AppendLocked(core, batch);
}

void BusQueue::AppendLocked(Core& core, QueueItem* batch) {
  if (batch == nullptr || batch == kClosed) return;
  // The stack holds the newest first: reversed, it continues the FIFO.
  QueueItem* oldest = nullptr;
  QueueItem* newest = batch;
  while (batch != nullptr) {
    QueueItem* next = batch->nextItem;
    batch->nextItem = oldest;
    oldest = batch;
    batch = next;
  }
  if (core.tail == nullptr) {
    core.head = oldest;
  } else {
    core.tail->nextItem = oldest;
  }
  core.tail = newest;
}

void BusQueue::SignalLocked(Core& core) {
  if (core.idle <= core.signalled) return;
  ++core.signalled;
  PublishWakeableLocked(core);
  core.available.notify_one();
}

void BusQueue::PublishWakeableLocked(Core& core) {
  core.wakeable.store(core.signalled == 0 ? core.idle : 0, std::memory_order_seq_cst);
}

namespace {

// Polls before a worker sleeps: an item pushed meanwhile is taken without a wake-up (a system call on
// both sides). Kept short, so that idle workers give the processor back on a busy machine.
constexpr int kSpinRounds = 256;

}  // namespace

void BusQueue::Work(const std::shared_ptr<Core>& shared) {
  Core& core = *shared;
  // The idle routine runs without the lock: it may end the queue's owner, which destroys the queue.
  auto settle = [&core] {
    if (core.idleRoutine != nullptr) core.idleRoutine(core.context);
  };
  std::unique_lock<std::mutex> guard(core.lock);
  for (;;) {
    if (core.stopping) break;
    if (core.head == nullptr) TakeIncomingLocked(core);
    if (core.head == nullptr) {
      guard.unlock();
      settle();
      for (int i = 0; i < kSpinRounds && !HasIncoming(core); ++i) Utils::SpinPause();
      guard.lock();
      if (core.stopping) break;
      if (core.head == nullptr) TakeIncomingLocked(core);
    }
    if (core.head == nullptr) {
      ++core.idle;
      PublishWakeableLocked(core);
      while (!core.stopping && core.signalled == 0 && !HasIncoming(core)) core.available.wait(guard);
      if (core.signalled > 0) --core.signalled;
      --core.idle;
      PublishWakeableLocked(core);
      continue;
    }
    QueueItem* item = core.head;
    core.head = item->nextItem;
    if (core.head == nullptr) core.tail = nullptr;
    // More waiting than this worker takes: wake the next sleeper, so a burst spreads over the workers.
    if (core.head != nullptr || HasIncoming(core)) SignalLocked(core);
    guard.unlock();
    core.routine(core.context, item, kQueueProcess);
    guard.lock();
  }
  guard.unlock();
  settle();
}

void BusQueue::Destroy() {
  // core_ itself stays until the queue is destroyed: Push reads it without a lock, from any thread.
  if (!core_) return;
  std::shared_ptr<Core> core = core_;
  {
    std::lock_guard<std::mutex> guard(core->lock);
    if (core->stopping) return;
    core->stopping = true;
    // Closing the stack and taking what it holds is one step: a later push is refused, not lost.
    AppendLocked(*core, core->incoming.exchange(kClosed, std::memory_order_acq_rel));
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
  }
  while (left != nullptr) {
    QueueItem* next = left->nextItem;
    core->routine(core->context, left, kQueueDestroying);
    left = next;
  }
}

}  // namespace EventBus

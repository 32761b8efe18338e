#include "Source/Core/Sync/Rundown.h"

#include "Source/Core/Sync/Event.h"

#include <chrono>
#include <thread>

namespace {

constexpr std::uint64_t kClosed = 1;
constexpr std::uint64_t kOneHolder = 2;

// Lives on the waiter's stack for the length of the wait.
struct alignas(8) WaitBlock {
  std::atomic<std::uint64_t> Count;  // remaining holders x 2
  QV_EVENT Event;
};

WaitBlock* WaitBlockOf(std::uint64_t value) { return reinterpret_cast<WaitBlock*>(value & ~kClosed); }

}  // namespace

void QvInitializeSimpleRundown(QV_RUNDOWN_REF* rundown) { rundown->store(0, std::memory_order_relaxed); }

bool QvAcquireSimpleRundown(QV_RUNDOWN_REF* rundown) {
  std::uint64_t value = rundown->load(std::memory_order_relaxed);
  while ((value & kClosed) == 0) {
    if (rundown->compare_exchange_weak(value, value + kOneHolder, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void QvReleaseSimpleRundown(QV_RUNDOWN_REF* rundown) {
  // Acquire loads: a closed word publishes the wait block that this thread may go on to touch.
  std::uint64_t value = rundown->load(std::memory_order_acquire);
  while ((value & kClosed) == 0) {
    if (rundown->compare_exchange_weak(value, value - kOneHolder, std::memory_order_release,
                                       std::memory_order_acquire)) {
      return;
    }
  }
  // Closed: this holder was counted into the wait block, which stays alive until the count reaches
  // zero and the event is set. QvSetEvent wakes under the event's mutex, so the waiter cannot return
  // (and free the block) while this thread still touches it.
  WaitBlock* block = WaitBlockOf(value);
  if (block->Count.fetch_sub(kOneHolder, std::memory_order_acq_rel) == kOneHolder) QvSetEvent(&block->Event);
}

void QvWaitForSimpleRundownRelease(QV_RUNDOWN_REF* rundown) {
  std::uint64_t value = rundown->load(std::memory_order_acquire);
  if (value == 0 && rundown->compare_exchange_strong(value, kClosed, std::memory_order_acq_rel)) return;

  WaitBlock block;
  QvInitializeEvent(&block.Event, true, false);
  for (;;) {
    if ((value & kClosed) != 0) {
      // Another wait is in progress: the word becomes plain "closed" once it is over.
      QvCloseEvent(&block.Event);
      while (rundown->load(std::memory_order_acquire) != kClosed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return;
    }
    block.Count.store(value, std::memory_order_relaxed);
    const std::uint64_t closed = value == 0 ? kClosed : (reinterpret_cast<std::uint64_t>(&block) | kClosed);
    if (rundown->compare_exchange_weak(value, closed, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  if (value != 0) QvWaitForEvent(&block.Event, QV_WAIT_INFINITE);
  // Every holder has released: no one reads the word's block address any more. Leave the word closed
  // without it, so that it never points at this stack frame once the function has returned.
  rundown->store(kClosed, std::memory_order_release);
  QvCloseEvent(&block.Event);
}

#include <cstdio>
#include <cstdlib>

#include "Platform/Dispatch/Dispatch.h"

namespace Platform::Dispatch {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable signalled;
  long value;
};

Semaphore::Semaphore(long initial) : state_(std::make_shared<State>()) {
  if (initial < 0) {
    std::fprintf(stderr, "Dispatch: Semaphore created with a negative count (%ld)\n", initial);
    std::abort();
  }
  state_->value = initial;
}

void Semaphore::Signal() {
  {
    std::lock_guard guard(state_->mutex);
    ++state_->value;
  }
  state_->signalled.notify_one();
}

bool Semaphore::Wait(std::uint64_t deadlineTicks) {
  std::unique_lock lock(state_->mutex);
  if (!CurrentClock().WaitUntil(state_->signalled, lock, deadlineTicks, [&] { return state_->value > 0; })) {
    return false;
  }
  --state_->value;
  return true;
}

bool Semaphore::TryWait() {
  std::lock_guard guard(state_->mutex);
  if (state_->value <= 0) return false;
  --state_->value;
  return true;
}

}  // namespace Platform::Dispatch

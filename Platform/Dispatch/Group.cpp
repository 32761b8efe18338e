#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"

namespace Platform::Dispatch {

struct Group::State {
  struct Notification {
    std::shared_ptr<Queue> queue;
    Block fn;
  };
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
  std::vector<Notification> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::Enter() {
  std::lock_guard guard(state_->mutex);
  ++state_->count;
}

void Group::Leave() {
  std::vector<State::Notification> due;
  {
    std::lock_guard guard(state_->mutex);
    if (state_->count <= 0) {
      std::fprintf(stderr, "Dispatch: Group::Leave without a matching Enter\n");
      std::abort();
    }
    if (--state_->count > 0) return;
    due.swap(state_->notifications);
    state_->empty.notify_all();
  }
  for (State::Notification& n : due) n.queue->Async(std::move(n.fn));
}

bool Group::Wait(std::uint64_t deadlineTicks) {
  std::unique_lock lock(state_->mutex);
  return CurrentClock().WaitUntil(state_->empty, lock, deadlineTicks, [&] { return state_->count == 0; });
}

void Group::Notify(std::shared_ptr<Queue> queue, Block fn) {
  {
    std::lock_guard guard(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.push_back({std::move(queue), std::move(fn)});
      return;
    }
  }
  queue->Async(std::move(fn));
}

void Group::Async(std::shared_ptr<Queue> queue, Block fn) {
  Enter();
  queue->Async([group = *this, fn = std::move(fn)]() mutable {
    fn();
    group.Leave();
  });
}

}  // namespace Platform::Dispatch

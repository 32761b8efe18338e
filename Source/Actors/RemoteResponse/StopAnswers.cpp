#include "Source/Actors/RemoteResponse/StopAnswers.h"

#include <algorithm>

#include "Platform/Clock/Clock.h"

namespace {

// How often the bus's hold on the answers is looked at while a stop waits.
constexpr std::uint64_t kLookInterval = Platform::TicksFromMilliseconds(1);

// True once nobody but the typed event holds its core event: the bus has delivered it to every
// receiver (or skipped them) and let go.
bool Delivered(const std::shared_ptr<QVEvent>& event) {
  IEvent* core = event->event();
  if (core == nullptr) return true;
  const std::uint32_t held = core->AddRef();
  core->Release();
  return held <= 2;  // the typed event's reference and the one just added
}

}  // namespace

void StopAnswers::begin() {
  std::lock_guard guard(lock_);
  recording_ = true;
}

void StopAnswers::record(const std::shared_ptr<QVEvent>& event) {
  std::lock_guard guard(lock_);
  if (recording_ && event != nullptr) events_.push_back(event);
}

std::size_t StopAnswers::waitDelivered(std::uint64_t deadlineTicks) {
  Platform::Clock& clock = Platform::CurrentClock();
  std::vector<std::shared_ptr<QVEvent>> waiting;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      std::erase_if(events_, Delivered);
      if (events_.empty() || clock.ContinuousTicks() >= deadlineTicks) {
        recording_ = false;
        waiting.swap(events_);
        break;
      }
    }
    clock.SleepUntil(std::min(deadlineTicks, clock.DeadlineAfter(kLookInterval)));
  }
  return waiting.size();
}

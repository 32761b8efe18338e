#include "Platform/Clock/Clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace Platform {
namespace {

// Longest single timed park on the system clock; the caller loops, so this only bounds how long a
// wait can overshoot after the boot clock ran on through a suspend.
constexpr std::uint64_t kMaxParkTicks = TicksFromSeconds(60);

std::uint64_t TicksFromTimespec(const timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * kTicksPerSecond + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

timespec TimespecFromTicks(std::uint64_t ticks) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ticks / kTicksPerSecond);
  ts.tv_nsec = static_cast<long>((ticks % kTicksPerSecond) * 100);
  return ts;
}

std::atomic<Clock*> g_current{nullptr};

}  // namespace

void Clock::SleepUntil(std::uint64_t deadlineTicks) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  WaitUntil(cv, lock, deadlineTicks, [] { return false; });
}

std::uint64_t SystemClockImpl::ContinuousTicks() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return TicksFromTimespec(ts);
}

timespec SystemClockImpl::WallTime() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void SystemClockImpl::SleepUntil(std::uint64_t deadlineTicks) {
  // A deadline that never passes still sleeps in bounded steps, so the arithmetic stays in range.
  for (;;) {
    std::uint64_t now = ContinuousTicks();
    if (now >= deadlineTicks) return;
    timespec until = TimespecFromTicks(now + std::min(deadlineTicks - now, kMaxParkTicks));
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
}

void SystemClockImpl::ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               std::uint64_t deadlineTicks) {
  if (deadlineTicks == kForever) {
    cv.wait(lock);
    return;
  }
  std::uint64_t now = ContinuousTicks();
  if (now >= deadlineTicks) return;
  std::uint64_t remaining = std::min(deadlineTicks - now, kMaxParkTicks);
  cv.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(remaining) * 100));
}

Clock& SystemClock() {
  // Never destroyed: threads that keep running while the process exits still read the time.
  static SystemClockImpl* const clock = new SystemClockImpl;
  return *clock;
}

Clock& CurrentClock() {
  Clock* clock = g_current.load(std::memory_order_acquire);
  return clock ? *clock : SystemClock();
}

void SetCurrentClock(Clock* clock) { g_current.store(clock, std::memory_order_release); }

ScopedCurrentClock::ScopedCurrentClock(Clock& clock) : previous_(g_current.load(std::memory_order_acquire)) {
  SetCurrentClock(&clock);
}

ScopedCurrentClock::~ScopedCurrentClock() { SetCurrentClock(previous_); }

ManualClock::ManualClock(std::uint64_t startTicks, timespec startWall) : ticks_(startTicks), wall_(startWall) {}

ManualClock::~ManualClock() {
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [&] { return activeWaits_ == 0 || !waiters_.empty(); });
  if (!waiters_.empty()) {
    std::fprintf(stderr, "ManualClock destroyed while %zu thread(s) still wait on it\n", waiters_.size());
    std::abort();
  }
}

void ManualClock::BeginWait() {
  std::lock_guard guard(mutex_);
  ++activeWaits_;
}

void ManualClock::EndWait() {
  std::lock_guard guard(mutex_);
  --activeWaits_;
  changed_.notify_all();
}

std::uint64_t ManualClock::ContinuousTicks() const {
  std::lock_guard guard(mutex_);
  return ticks_;
}

timespec ManualClock::WallTime() const {
  std::lock_guard guard(mutex_);
  return wall_;
}

void ManualClock::SetWallTime(timespec wall) {
  std::lock_guard guard(mutex_);
  wall_ = wall;
}

void ManualClock::Advance(std::uint64_t ticks) {
  std::vector<Waiter*> woken;
  {
    std::lock_guard guard(mutex_);
    ticks_ = AddTicks(ticks_, ticks);
    wall_ = TimespecFromTicks(TicksFromTimespec(wall_) + ticks);
    woken.swap(waiters_);
    for (Waiter* w : woken) {
      w->parked = false;
      ++w->inFlight;
    }
    changed_.notify_all();
  }
  // Notify under each waiter's own mutex: a waiter holds it from registration until it is inside
  // cv.wait, so the notification cannot fall between its deadline check and its wait.
  for (Waiter* w : woken) {
    std::lock_guard waiterGuard(*w->mutex);
    w->cv->notify_all();
  }
  std::lock_guard guard(mutex_);
  for (Waiter* w : woken) --w->inFlight;
  changed_.notify_all();
}

void ManualClock::ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::uint64_t deadlineTicks) {
  if (deadlineTicks == kForever) {
    cv.wait(lock);
    return;
  }
  Waiter self{&cv, lock.mutex(), deadlineTicks};
  {
    std::lock_guard guard(mutex_);
    if (ticks_ >= deadlineTicks) return;
    waiters_.push_back(&self);
    changed_.notify_all();
  }
  cv.wait(lock);
  // An Advance may be about to lock our mutex to notify us: let go of it while we wait for that
  // Advance to be done with our record.
  lock.unlock();
  {
    std::unique_lock guard(mutex_);
    if (self.parked) {
      std::erase(waiters_, &self);
      self.parked = false;
      changed_.notify_all();
    }
    changed_.wait(guard, [&] { return self.inFlight == 0; });
  }
  lock.lock();
}

std::size_t ManualClock::ParkedWaiters() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

bool ManualClock::WaitForWaitersFor(std::size_t n, std::uint64_t realMilliseconds) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(realMilliseconds), [&] { return waiters_.size() >= n; });
}

bool ManualClock::WaitForDeadlineFor(std::uint64_t deadlineTicks, std::uint64_t realMilliseconds) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, std::chrono::milliseconds(realMilliseconds), [&] {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->deadline == deadlineTicks; });
  });
}

void ManualClock::WaitForWaiters(std::size_t n) {
  if (WaitForWaitersFor(n, 60'000)) return;
  std::fprintf(stderr, "ManualClock::WaitForWaiters: fewer than %zu thread(s) parked after 60 s\n", n);
  std::abort();
}

}  // namespace Platform

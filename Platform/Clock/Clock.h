#pragma once
// Time for the whole system. Continuous time is counted in 100-ns ticks of CLOCK_BOOTTIME (it keeps
// counting through suspend); wall time is CLOCK_REALTIME. Every timed wait goes through the current
// clock, so a test can install a ManualClock and advance minutes of rules in microseconds.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

namespace Platform {

inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
inline constexpr std::uint64_t kTicksPerMillisecond = 10'000;
// A deadline that never passes.
inline constexpr std::uint64_t kForever = UINT64_MAX;

constexpr std::uint64_t TicksFromMilliseconds(std::uint64_t ms) { return ms * kTicksPerMillisecond; }
constexpr std::uint64_t TicksFromSeconds(std::uint64_t s) { return s * kTicksPerSecond; }
// `base + delta`, saturating at kForever.
constexpr std::uint64_t AddTicks(std::uint64_t base, std::uint64_t delta) {
  return delta > kForever - base ? kForever : base + delta;
}

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::uint64_t ContinuousTicks() const = 0;
  virtual timespec WallTime() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `pred()` is true or the clock reaches
  // `deadlineTicks`. Returns the predicate's last value, evaluated with the lock held.
  template <class Predicate>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t deadlineTicks,
                 Predicate pred) {
    struct Scope {
      Clock& clock;
      explicit Scope(Clock& c) : clock(c) { clock.BeginWait(); }
      ~Scope() { clock.EndWait(); }
    } scope(*this);
    for (;;) {
      if (pred()) return true;
      if (deadlineTicks != kForever && ContinuousTicks() >= deadlineTicks) return pred();
      ParkOnce(cv, lock, deadlineTicks);
    }
  }

  // Blocks the calling thread until the clock reaches `deadlineTicks`.
  virtual void SleepUntil(std::uint64_t deadlineTicks);
  void SleepFor(std::uint64_t ticks) { SleepUntil(AddTicks(ContinuousTicks(), ticks)); }

  // The deadline `ticks` from now on this clock.
  std::uint64_t DeadlineAfter(std::uint64_t ticks) const { return AddTicks(ContinuousTicks(), ticks); }

 protected:
  // Bracket every WaitUntil, so a clock can tell when no thread is inside one any more.
  virtual void BeginWait() {}
  virtual void EndWait() {}
  // Blocks once on `cv` until notified, woken spuriously or the deadline may have passed. Returns
  // with `lock` held; the caller re-checks its predicate and the deadline.
  virtual void ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::uint64_t deadlineTicks) = 0;
};

// The real clock: CLOCK_BOOTTIME and CLOCK_REALTIME.
class SystemClockImpl final : public Clock {
 public:
  std::uint64_t ContinuousTicks() const override;
  timespec WallTime() const override;
  void SleepUntil(std::uint64_t deadlineTicks) override;

 protected:
  void ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t deadlineTicks) override;
};

Clock& SystemClock();

// The clock every timed wait of the process uses. SetCurrentClock(nullptr) restores the system clock.
// A wait uses the clock that was current when it started.
Clock& CurrentClock();
void SetCurrentClock(Clock* clock);

// Installs a clock for the lifetime of the object (tests).
class ScopedCurrentClock {
 public:
  explicit ScopedCurrentClock(Clock& clock);
  ~ScopedCurrentClock();
  ScopedCurrentClock(const ScopedCurrentClock&) = delete;
  ScopedCurrentClock& operator=(const ScopedCurrentClock&) = delete;

 private:
  Clock* previous_;
};

// A clock that only moves when told to (tests). Advance wakes every thread parked in a timed wait on
// it; WaitForWaiters lets a test hold off advancing until the threads it expects are parked, which
// makes "nothing runs before the deadline" checkable without sleeping. Waits without a deadline are
// not counted: advancing cannot end them. Destroying the clock waits for threads still on their way
// out of a wait on it, and aborts with a message while a thread is parked on it (it would never wake).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t startTicks = TicksFromSeconds(1000),
                       timespec startWall = timespec{1'700'000'000, 0});
  ~ManualClock() override;

  std::uint64_t ContinuousTicks() const override;
  timespec WallTime() const override;

  // Moves continuous and wall time forward and wakes every parked timed waiter.
  void Advance(std::uint64_t ticks);
  // Sets the wall time only (continuous time never goes back).
  void SetWallTime(timespec wall);

  // Threads parked in a timed wait on this clock right now. A waiter woken by Advance stops counting
  // at once, and counts again only when it parks anew (after re-checking its deadline).
  std::size_t ParkedWaiters() const;
  // Blocks until at least `n` threads are parked; aborts with a message after a minute of real time
  // (a test that waits for a waiter that never comes fails clearly instead of hanging).
  void WaitForWaiters(std::size_t n);
  // As WaitForWaiters, but gives up after `realMilliseconds` of real time and returns false.
  bool WaitForWaitersFor(std::size_t n, std::uint64_t realMilliseconds);
  // Blocks until a thread is parked with exactly `deadlineTicks` as its deadline; false after
  // `realMilliseconds` of real time. Unlike a count of waiters, this tells which wait has begun: a
  // thread leaving one timed wait for another is not mistaken for the one being waited for.
  bool WaitForDeadlineFor(std::uint64_t deadlineTicks, std::uint64_t realMilliseconds);

 protected:
  void BeginWait() override;
  void EndWait() override;
  void ParkOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint64_t deadlineTicks) override;

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
    std::uint64_t deadline;
    bool parked = true;     // still counted; cleared by Advance when it takes the waiter out
    unsigned inFlight = 0;  // Advance calls that may still touch this record
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // parked count changed, or an Advance finished its notifications
  std::uint64_t ticks_;
  timespec wall_;
  std::vector<Waiter*> waiters_;
  std::size_t activeWaits_ = 0;  // threads inside WaitUntil on this clock
};

}  // namespace Platform

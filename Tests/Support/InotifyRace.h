#pragma once
// Makes a race against code under test deterministic without a hook in that code. The test pins
// itself to one CPU (every thread it starts afterwards inherits that), and a racer thread on the same
// CPU at real-time priority blocks on inotify for one chosen event. The code under test raises that
// event with its own system call; the racer, woken at a higher priority on the same CPU, preempts it
// on the way back from that call and runs its step before the code under test makes its next call.
// The step can run with another user's file-system identity, as the local user racing a root daemon.
// Pin first (PinCallerToOneCpu), then make the racer, then start the code under test. Every other thread
// of the process must be idle meanwhile: one that runs (on another CPU, or preempted on this one) may hold
// what the racer needs on waking (the memory map a page fault takes, an allocator's lock), and the racer
// then sleeps while the code under test runs on past the step.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "HangBound.h"

namespace TestSupport {

// Pins the calling thread to the CPU it runs on now; false when that is refused.
inline bool PinCallerToOneCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Writes out what is still to be written of a file made for a race: a step that changes it (a
// truncation) must not sleep writing it back, which would let the code under test run on meanwhile.
inline bool Flushed(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool flushed = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return flushed;
}

// Pins the calling thread to one CPU for a race and gives it back its CPUs afterwards.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() : saved_(sched_getaffinity(0, sizeof all_, &all_) == 0), pinned_(PinCallerToOneCpu()) {}
  ~PinnedToOneCpu() {
    if (saved_) sched_setaffinity(0, sizeof all_, &all_);
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
  bool pinned() const { return saved_ && pinned_; }

 private:
  cpu_set_t all_{};
  bool saved_;
  bool pinned_;
};

struct RaceStep {
  // Every field has a default, so a step names only what it needs.
  std::string watched{};  // a folder (events about its entries) or a file (events about itself)
  uint32_t mask = 0;      // the inotify events that trigger the step
  std::string name{};     // the entry name the event must carry; empty: any
  std::string ending{};   // what the entry name must end with (a name made at random); empty: any
  int skip = 0;           // matching events to let pass before the one that triggers
  std::function<void()> action{};
  // The file-system identity the action runs with; -1 keeps the test's own.
  int uid = -1;
  int gid = -1;
};

class InotifyRacer {
 public:
  // Watches before returning, so no event of the code under test started afterwards is missed.
  explicit InotifyRacer(RaceStep step) : step_(std::move(step)) {
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watching_ = inotify_ >= 0 && stop_ >= 0 && inotify_add_watch(inotify_, step_.watched.c_str(), step_.mask) >= 0;
    if (watching_) thread_ = std::thread([this] { Run(); });
  }
  InotifyRacer(const InotifyRacer&) = delete;
  InotifyRacer& operator=(const InotifyRacer&) = delete;
  ~InotifyRacer() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (inotify_ >= 0) close(inotify_);
    if (stop_ >= 0) close(stop_);
  }

  // The watch is set and the racer runs at real-time priority; a test asserts this before racing.
  bool Armed() {
    const bool ready = Eventually([this] { return started_.load(); });
    return watching_ && ready && realtime_.load();
  }
  // Whether the step ran; waits up to the hang bound for it.
  bool Fired() const {
    return Eventually([this] { return fired_.load(); });
  }
  bool FiredYet() const { return fired_.load(); }

 private:
  void Run() {
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    started_ = true;
    int seen = 0;
    alignas(inotify_event) char events[4096];
    for (;;) {
      pollfd ready[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 || (ready[1].revents & POLLIN) != 0) return;
      const ssize_t n = read(inotify_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const bool named =
            (step_.name.empty() || (event->len > 0 && step_.name == event->name)) &&
            (step_.ending.empty() || (event->len > 0 && std::string_view(event->name).ends_with(step_.ending)));
        if ((event->mask & step_.mask) == 0 || !named || seen++ < step_.skip) continue;
        RunAsUser();
        fired_ = true;
        return;
      }
    }
  }
  void RunAsUser() {
    const int gid = step_.gid >= 0 ? setfsgid(static_cast<gid_t>(step_.gid)) : -1;
    const int uid = step_.uid >= 0 ? setfsuid(static_cast<uid_t>(step_.uid)) : -1;
    if (step_.action) step_.action();
    if (uid >= 0) setfsuid(static_cast<uid_t>(uid));
    if (gid >= 0) setfsgid(static_cast<gid_t>(gid));
  }

  RaceStep step_;
  int inotify_ = -1;
  int stop_ = -1;
  bool watching_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> realtime_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace TestSupport

#pragma once
// An event loop for a thread, and the process's main one: blocks performed on the next pass,
// file-descriptor sources, timers on the current clock and signals read through a signalfd.
// Linux mechanism: one epoll set per loop, an eventfd that wakes it (Stop and PerformBlock from any
// thread), a signalfd for the signals it handles, and a helper thread that waits for the next timer
// on its clock (so a ManualClock drives timers too) and wakes the loop through the eventfd.

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"

namespace Platform {

class RunLoop {
 public:
  using Block = std::move_only_function<void()>;
  using FdCallback = std::function<void(std::uint32_t events)>;
  using SourceId = std::uint64_t;

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The process's main run loop (the main thread runs it). It lives until the process is gone, so it
  // may be used during exit (static destructors, threads that outlive main).
  static RunLoop& Main();
  // The loop running on the calling thread; on the main thread outside Run, the main loop; else null.
  static RunLoop* Current();

  // Runs passes until Stop. A Stop that comes before Run (or while Run is starting) ends the Run
  // after its first pass, so a stop is never lost. Aborts when the loop already runs.
  void Run();
  // Safe from any thread, and from a signal handler (it only sets a flag and writes the eventfd).
  void Stop();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  // Runs `fn` on the loop's next pass, in submission order. Safe from any thread.
  void PerformBlock(Block fn);

  // Calls `fn(events)` on the loop whenever `fd` is ready for `events` (EPOLLIN, EPOLLOUT, ...;
  // level-triggered). The loop does not own the fd. Returns 0 when epoll refuses the fd.
  SourceId AddFd(int fd, std::uint32_t events, FdCallback fn);
  // After it returns the callback is not started again. Called from another thread, it also waits
  // for a call of the callback in progress to return (so hold no lock that the callback takes);
  // called on the loop's own thread (from a callback) it returns at once. Call it before closing
  // the fd: epoll cannot drop a descriptor that is already closed, and while a
  // duplicate of it stays open the kernel keeps reporting it. Returns false when the source was not
  // there, or when its fd was closed first; the loop then replaces its epoll set on its next pass so
  // that the stale registration cannot keep it spinning.
  bool RemoveFd(SourceId id);

  // Calls `fn` once `delayTicks` have passed on the current clock, then every `intervalTicks` (0: once).
  // Timers due in the same pass fire in deadline order, those due together in the order they were added.
  SourceId AddTimer(std::uint64_t delayTicks, std::uint64_t intervalTicks, std::function<void()> fn);
  // After it returns the timer does not fire again; like RemoveFd, from another thread it waits for a
  // call in progress to return.
  void CancelTimer(SourceId id);

  // Blocks the signals in the calling thread. Call it at the top of main, before any thread starts,
  // so that no thread takes them with their default action; threads inherit the mask.
  static void BlockSignals(std::initializer_list<int> signals);
  // Ignores SIGPIPE for the whole process, so that writing to a pipe or socket whose reader is gone
  // (standard output or error of a daemon whose reader went away, a peer that closed) fails with EPIPE
  // instead of killing the process. A daemon calls it at the top of main. Children spawned through
  // Platform::Process start with the default action again.
  static void IgnoreBrokenPipes();
  // Delivers `signo` to `fn` on this loop through the loop's signalfd (no signal handler runs). Blocks
  // the signal in the calling thread; other threads must have it blocked too (BlockSignals; the
  // dispatch queues' threads block it). Replaces an earlier function for the same signal.
  bool OnSignal(int signo, std::function<void(int signo)> fn);

 private:
  struct FdSource;
  struct Timer;

  void RunPerformedBlocks();
  void RebuildEpollSet();
  void HandleReady(std::uint64_t key, std::uint32_t events);
  void ReadSignals();
  void FireDueTimers();
  void Wake();
  void WatchTimers();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  int signalFd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};

  std::mutex mutex_;  // blocks, fd sources, signal handlers
  std::vector<Block> blocks_;
  std::map<SourceId, std::shared_ptr<FdSource>> fdSources_;
  SourceId runningFdSource_ = 0;  // the fd source whose callback the loop runs now, 0 for none
  std::condition_variable fdSourceDone_;
  std::map<int, std::shared_ptr<std::function<void(int)>>> signalHandlers_;
  sigset_t signalSet_;
  SourceId nextId_ = 16;
  bool epollSetStale_ = false;  // a closed fd left a registration behind that cannot be dropped

  std::mutex timerMutex_;
  std::condition_variable timerChanged_;
  std::map<SourceId, std::shared_ptr<Timer>> timers_;
  SourceId runningTimer_ = 0;  // the timer whose function the loop runs now, 0 for none
  std::condition_variable timerDone_;
  std::uint64_t timerGeneration_ = 0;
  bool watcherStopping_ = false;
  std::thread watcher_;
};

}  // namespace Platform

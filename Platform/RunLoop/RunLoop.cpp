#include "Platform/RunLoop/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Platform {
namespace {

constexpr std::uint64_t kWakeKey = 0;
constexpr std::uint64_t kSignalKey = 1;
constexpr int kMaxEventsPerPass = 32;

thread_local RunLoop* t_current = nullptr;

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "RunLoop: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

struct RunLoop::FdSource {
  int fd;
  std::uint32_t events;
  FdCallback fn;
};

struct RunLoop::Timer {
  Clock* clock;
  std::uint64_t deadline;
  std::uint64_t interval;
  std::function<void()> fn;
  std::atomic<bool> cancelled{false};
};

RunLoop::RunLoop() {
  sigemptyset(&signalSet_);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) Fatal("epoll_create1");
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) Fatal("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) Fatal("epoll_ctl(eventfd)");
}

RunLoop::~RunLoop() {
  {
    std::lock_guard guard(timerMutex_);
    watcherStopping_ = true;
    timerChanged_.notify_all();
  }
  if (watcher_.joinable()) watcher_.join();
  if (signalFd_ >= 0) close(signalFd_);
  close(wakeFd_);
  close(epollFd_);
}

RunLoop& RunLoop::Main() {
  // Never destroyed: threads that keep running while the process exits and static destructors may
  // still post to it.
  static RunLoop* const main = new RunLoop;
  return *main;
}

RunLoop* RunLoop::Current() {
  if (t_current) return t_current;
  if (gettid() == getpid()) return &Main();
  return nullptr;
}

void RunLoop::Run() {
  if (running_.exchange(true, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "RunLoop: Run called while the loop already runs\n");
    std::abort();
  }
  RunLoop* previous = t_current;
  t_current = this;
  epoll_event events[kMaxEventsPerPass];
  for (;;) {
    RunPerformedBlocks();
    FireDueTimers();
    if (stopRequested_.exchange(false, std::memory_order_acq_rel)) break;
    RebuildEpollSet();
    int n = epoll_wait(epollFd_, events, kMaxEventsPerPass, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal("epoll_wait");
    }
    for (int i = 0; i < n; ++i) HandleReady(events[i].data.u64, events[i].events);
  }
  t_current = previous;
  running_.store(false, std::memory_order_release);
}

void RunLoop::Stop() {
  stopRequested_.store(true, std::memory_order_release);
  Wake();
}

void RunLoop::Wake() {
  std::uint64_t one = 1;
  // EAGAIN means the counter is already non-zero: the loop wakes anyway.
  [[maybe_unused]] ssize_t ignored = write(wakeFd_, &one, sizeof one);
}

void RunLoop::PerformBlock(Block fn) {
  {
    std::lock_guard guard(mutex_);
    blocks_.push_back(std::move(fn));
  }
  Wake();
}

void RunLoop::RunPerformedBlocks() {
  std::vector<Block> blocks;
  {
    std::lock_guard guard(mutex_);
    blocks.swap(blocks_);
  }
  // Blocks queued by these blocks wait for the next pass.
  for (Block& block : blocks) block();
}

RunLoop::SourceId RunLoop::AddFd(int fd, std::uint32_t events, FdCallback fn) {
  auto source = std::make_shared<FdSource>();
  source->fd = fd;
  source->events = events;
  source->fn = std::move(fn);
  std::lock_guard guard(mutex_);
  SourceId id = nextId_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  fdSources_.emplace(id, std::move(source));
  return id;
}

bool RunLoop::RemoveFd(SourceId id) {
  bool dropped;
  {
    std::unique_lock lock(mutex_);
    auto it = fdSources_.find(id);
    if (it == fdSources_.end()) return false;
    dropped = epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->fd, nullptr) == 0;
    fdSources_.erase(it);
    if (!dropped) epollSetStale_ = true;
    // From another thread: a call that the loop has started (or is about to, having found the
    // source before the removal) is waited out. On the loop's thread it is the caller itself.
    if (t_current != this) fdSourceDone_.wait(lock, [&] { return runningFdSource_ != id; });
  }
  if (!dropped) Wake();  // the loop replaces its epoll set before it waits again
  return dropped;
}

// Swaps the epoll set for a fresh one holding only the live sources: a registration whose fd was
// closed before RemoveFd cannot be dropped any other way, and while a duplicate of that fd is open
// the kernel keeps reporting it. Runs on the loop's thread between passes.
void RunLoop::RebuildEpollSet() {
  std::lock_guard guard(mutex_);
  if (!epollSetStale_) return;
  const int fresh = epoll_create1(EPOLL_CLOEXEC);
  if (fresh < 0) return;  // out of descriptors: keep the old set and try again on the next pass
  auto add = [&](int fd, std::uint32_t events, std::uint64_t key) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    return epoll_ctl(fresh, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(wakeFd_, EPOLLIN, kWakeKey) || (signalFd_ >= 0 && !add(signalFd_, EPOLLIN, kSignalKey))) {
    close(fresh);
    return;
  }
  for (const auto& [id, source] : fdSources_) {
    // A source whose fd was closed as well (its RemoveFd still to come) cannot be watched any more.
    add(source->fd, source->events, id);
  }
  close(epollFd_);
  epollFd_ = fresh;
  epollSetStale_ = false;
}

void RunLoop::HandleReady(std::uint64_t key, std::uint32_t events) {
  if (key == kWakeKey) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t ignored = read(wakeFd_, &count, sizeof count);
    return;
  }
  if (key == kSignalKey) {
    ReadSignals();
    return;
  }
  std::shared_ptr<FdSource> source;
  {
    // Found and marked running in one step with RemoveFd's removal: a removal from another thread
    // either comes first (no call) or waits for this call.
    std::lock_guard guard(mutex_);
    auto it = fdSources_.find(key);
    if (it == fdSources_.end()) return;  // removed earlier, also by a callback of this same pass
    source = it->second;
    runningFdSource_ = key;
  }
  source->fn(events);
  std::lock_guard guard(mutex_);
  runningFdSource_ = 0;
  fdSourceDone_.notify_all();
}

void RunLoop::BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RunLoop::IgnoreBrokenPipes() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool RunLoop::OnSignal(int signo, std::function<void(int)> fn) {
  std::lock_guard guard(mutex_);
  sigset_t wanted = signalSet_;
  if (sigaddset(&wanted, signo) != 0) return false;
  BlockSignals({signo});
  int fd = signalfd(signalFd_, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  if (signalFd_ < 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalKey;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      return false;
    }
    signalFd_ = fd;
  }
  signalSet_ = wanted;
  signalHandlers_[signo] = std::make_shared<std::function<void(int)>>(std::move(fn));
  return true;
}

void RunLoop::ReadSignals() {
  signalfd_siginfo info;
  while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    std::shared_ptr<std::function<void(int)>> handler;
    {
      std::lock_guard guard(mutex_);
      auto it = signalHandlers_.find(static_cast<int>(info.ssi_signo));
      if (it != signalHandlers_.end()) handler = it->second;
    }
    if (handler) (*handler)(static_cast<int>(info.ssi_signo));
  }
}

RunLoop::SourceId RunLoop::AddTimer(std::uint64_t delayTicks, std::uint64_t intervalTicks, std::function<void()> fn) {
  auto timer = std::make_shared<Timer>();
  timer->clock = &CurrentClock();
  timer->deadline = timer->clock->DeadlineAfter(delayTicks);
  timer->interval = intervalTicks;
  timer->fn = std::move(fn);
  SourceId id;
  {
    std::lock_guard guard(mutex_);
    id = nextId_++;
  }
  std::lock_guard guard(timerMutex_);
  timers_.emplace(id, std::move(timer));
  ++timerGeneration_;
  if (!watcher_.joinable()) watcher_ = std::thread([this] { WatchTimers(); });
  timerChanged_.notify_all();
  return id;
}

void RunLoop::CancelTimer(SourceId id) {
  std::unique_lock lock(timerMutex_);
  auto it = timers_.find(id);
  if (it != timers_.end()) {
    it->second->cancelled.store(true, std::memory_order_release);
    timers_.erase(it);
    ++timerGeneration_;
    timerChanged_.notify_all();
  }
  if (t_current != this) timerDone_.wait(lock, [&] { return runningTimer_ != id; });
}

void RunLoop::FireDueTimers() {
  struct Due {
    SourceId id;
    std::uint64_t deadline;
    std::shared_ptr<Timer> timer;
  };
  std::vector<Due> due;
  {
    std::lock_guard guard(timerMutex_);
    // Each clock is read once for the whole pass. Read again for every timer, a clock moving during
    // the scan would leave an earlier timer for the next pass while a later one fires in this one,
    // before a cancel the earlier one makes.
    std::vector<std::pair<const Clock*, std::uint64_t>> readings;
    auto now = [&](const Clock* clock) {
      for (const auto& [read, ticks] : readings) {
        if (read == clock) return ticks;
      }
      return readings.emplace_back(clock, clock->ContinuousTicks()).second;
    };
    for (auto& [id, entry] : timers_) {
      Timer& timer = *entry;
      const std::uint64_t ticks = now(timer.clock);
      if (ticks < timer.deadline) continue;
      due.push_back(Due{id, timer.deadline, entry});
      if (timer.interval == 0) {
        // Stays in the table until it has fired, so that a CancelTimer before then still reaches it.
        timer.deadline = kForever;
        continue;
      }
      // A loop that stalled for several intervals fires once, not once per missed period.
      timer.deadline = AddTicks(timer.deadline, timer.interval);
      if (timer.deadline <= ticks) timer.deadline = AddTicks(ticks, timer.interval);
    }
    if (due.empty()) return;
    ++timerGeneration_;
    timerChanged_.notify_all();
  }
  // Earliest deadline first; timers due at the same moment in the order they were added (ids grow).
  std::ranges::sort(due, {}, [](const Due& entry) { return std::pair(entry.deadline, entry.id); });
  for (const Due& entry : due) {
    {
      // Checked and marked running in one step with CancelTimer: a cancel from another thread either
      // comes first (no call) or waits for this call.
      std::lock_guard guard(timerMutex_);
      if (entry.timer->cancelled.load(std::memory_order_acquire)) continue;
      runningTimer_ = entry.id;
    }
    entry.timer->fn();
    std::lock_guard guard(timerMutex_);
    runningTimer_ = 0;
    if (entry.timer->interval == 0) timers_.erase(entry.id);
    timerDone_.notify_all();
  }
}

void RunLoop::WatchTimers() {
  BlockSignals({SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM});
  std::unique_lock lock(timerMutex_);
  while (!watcherStopping_) {
    const std::uint64_t generation = timerGeneration_;
    auto changed = [&] { return watcherStopping_ || timerGeneration_ != generation; };
    const Timer* first = nullptr;
    for (auto& [id, timer] : timers_) {
      if (!first || timer->deadline < first->deadline) first = timer.get();
    }
    if (!first) {
      timerChanged_.wait(lock, changed);
      continue;
    }
    if (first->clock->WaitUntil(timerChanged_, lock, first->deadline, changed)) continue;
    // Due: the loop fires it on its next pass and the change wakes this thread again.
    Wake();
    timerChanged_.wait(lock, changed);
  }
}

}  // namespace Platform

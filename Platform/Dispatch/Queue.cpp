#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/SpinBriefly.h"

namespace Platform::Dispatch {

// Hands a serial queue over to a Sync caller once the blocks before it have run.
struct SyncTurn {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> granted{false};  // set under the mutex; read without it while the caller spins
  bool done = false;                 // the caller has handed the queue back (under the mutex)
};

namespace {

// Threads the global queue may grow to while its blocks wait on each other or on the outside world.
constexpr std::size_t kGlobalPoolLimit = 64;
constexpr std::size_t kThreadNameLimit = 15;

}  // namespace

struct Queue::Core {
  struct Delayed {
    Clock* clock;
    Block fn;
  };
  // A waiting block, or a Sync caller's turn (serial queues): the caller runs its block once the queue's
  // thread gets there.
  struct Ready {
    Block fn;
    bool pinned = false;  // must run on the queue's own thread (serial queues)
    bool turn = false;    // the next of `turns`
  };

  Core(std::string l, bool s) : label(std::move(l)), serial(s) {}

  const std::string label;
  const bool serial;

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Ready> ready;
  // The Sync callers' turns in `ready`, in their order (kept apart: every entry of `ready` stays small).
  std::deque<std::shared_ptr<SyncTurn>> turns;
  // Serial queues: blocks in `ready` that must run on the queue's own thread (all but AsyncAnyThread
  // ones). A Sync caller runs the waiting blocks itself only while there is none.
  std::size_t pinned = 0;
  // Keyed by (deadline, submission order): equal deadlines keep their order.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Delayed> delayed;
  std::uint64_t delayedOrder = 0;
  std::uint64_t delayedGeneration = 0;  // bumped whenever `delayed` gains an item
  // Serial queues: a block of the queue runs (on its thread, or a Sync block on its caller's thread).
  // A Sync caller whose turn came holds the queue until it hands it back itself, like one that took the
  // idle queue over.
  bool held = false;
  bool closing = false;
  std::size_t idle = 0;
  std::vector<std::thread> threads;
};

namespace {

using Core = Queue::Core;

// The queues whose blocks the calling thread is running, innermost first: a Sync block runs on its
// caller's thread inside the caller's own frame.
struct Frame {
  const Core* core;
  const Frame* outer;
};
thread_local const Frame* t_frame = nullptr;

bool OnQueue(const Core* core) {
  for (const Frame* f = t_frame; f; f = f->outer) {
    if (f->core == core) return true;
  }
  return false;
}

class FrameScope {
 public:
  explicit FrameScope(const Core* core) : frame_{core, t_frame} { t_frame = &frame_; }
  ~FrameScope() { t_frame = frame_.outer; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Frame frame_;
};

std::string ThreadName(const std::string& label) {
  if (label.size() <= kThreadNameLimit) return label;
  return label.substr(label.size() - kThreadNameLimit);
}

// Queue threads never take process-directed signals: SIGTERM and its kin go to the thread that reads
// them through a signalfd (the run loop), or take their default action on the main thread.
void BlockProcessSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM}) sigaddset(&set, signo);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Moves the delayed blocks whose deadline has passed to the end of the ready list.
void PromoteDue(Core& core) {
  while (!core.delayed.empty()) {
    auto first = core.delayed.begin();
    if (first->second.clock->ContinuousTicks() < first->first.first) return;
    core.ready.push_back(Core::Ready{std::move(first->second.fn), core.serial, false});
    if (core.serial) ++core.pinned;
    core.delayed.erase(first);
  }
}

void WorkerLoop(const std::shared_ptr<Core>& corePtr) {
  Core& core = *corePtr;
  const std::string name = ThreadName(core.serial ? core.label : std::string("qv.global"));
  pthread_setname_np(pthread_self(), name.c_str());
  BlockProcessSignals();

  std::deque<Core::Ready> batch;  // a serial queue takes everything ready in one go
  std::unique_lock lock(core.mutex);
  for (;;) {
    PromoteDue(core);
    if (!core.ready.empty() && !core.held) {
      if (core.serial) {
        batch.swap(core.ready);
        core.pinned = 0;
        core.held = true;
      } else {
        batch.push_back(std::move(core.ready.front()));
        core.ready.pop_front();
      }
      lock.unlock();
      auto next = batch.begin();
      {
        FrameScope frame(&core);
        for (; next != batch.end() && !next->turn; ++next) {
          next->fn();
          next->fn = nullptr;  // whatever the block captured is released before the next one runs
        }
      }
      if (next == batch.end()) {
        batch.clear();  // off the lock: producers wait for it
        lock.lock();
        if (core.serial) core.held = false;
        continue;
      }
      lock.lock();
      // A Sync caller's turn: the blocks behind it go back to the front, in their order, and the queue
      // stays held, now by the caller, who hands it back itself when its block has run: the next Sync
      // may take the queue over before this thread has woken up again. This thread waits for the
      // caller, so that it is awake (not idle) for what the caller's thread submits next.
      const std::shared_ptr<SyncTurn> turn = std::move(core.turns.front());
      core.turns.pop_front();
      for (auto behind = batch.end(); behind != next + 1;) {
        --behind;
        if (behind->pinned) ++core.pinned;
        core.ready.push_front(std::move(*behind));
      }
      lock.unlock();
      batch.clear();
      {
        std::unique_lock turnLock(turn->mutex);
        turn->granted.store(true, std::memory_order_release);
        turn->cv.notify_all();
        turn->cv.wait(turnLock, [&] { return turn->done; });
      }
      lock.lock();
      continue;
    }
    if (core.closing && core.ready.empty()) break;
    const std::uint64_t generation = core.delayedGeneration;
    // Closing while a Sync caller holds the queue with blocks still waiting: wait for the caller to
    // give the queue back (it wakes this thread), then finish them.
    auto wake = [&] {
      return (!core.ready.empty() && !core.held) || (core.closing && (core.ready.empty() || !core.held)) ||
             core.delayedGeneration != generation;
    };
    ++core.idle;
    if (core.delayed.empty()) {
      core.cv.wait(lock, wake);
    } else {
      auto& [key, first] = *core.delayed.begin();
      first.clock->WaitUntil(core.cv, lock, key.first, wake);
    }
    --core.idle;
  }
  auto discarded = std::move(core.delayed);
  lock.unlock();
}

// Grows the pool of a concurrent queue while it has more work than idle threads. The pool's threads
// live as long as the process and hold the core themselves.
void GrowPoolLocked(const std::shared_ptr<Core>& corePtr, std::size_t wanted) {
  Core& core = *corePtr;
  if (!core.serial && wanted > core.idle && core.threads.size() < kGlobalPoolLimit) {
    core.threads.emplace_back(WorkerLoop, corePtr);
  }
}

void Submit(const std::shared_ptr<Core>& corePtr, Block fn, bool anyThread = false) {
  Core& core = *corePtr;
  std::unique_lock lock(core.mutex);
  const bool pinned = core.serial && !anyThread;
  core.ready.push_back(Core::Ready{std::move(fn), pinned, false});
  if (pinned) ++core.pinned;
  GrowPoolLocked(corePtr, core.ready.size());
  // A held serial queue needs no wake-up: its thread looks for ready blocks after the ones it runs, and
  // a Sync caller holding it wakes the thread when it hands the queue back.
  const bool wake = core.idle > 0 && !(core.serial && core.held);
  lock.unlock();
  if (wake) core.cv.notify_one();
}

// Runs `handBack` when the scope ends, also by an exception thrown through it.
template <class Fn>
class HandBack {
 public:
  explicit HandBack(Fn handBack) : handBack_(std::move(handBack)) {}
  ~HandBack() { handBack_(); }
  HandBack(const HandBack&) = delete;
  HandBack& operator=(const HandBack&) = delete;

 private:
  Fn handBack_;
};

// A Sync caller gives the serial queue it holds back, waking its thread for the blocks that wait.
void HandBackLocked(Core& core, std::unique_lock<std::mutex> lock) {
  core.held = false;
  const bool wake = (!core.ready.empty() || core.closing) && core.idle > 0;
  lock.unlock();
  if (wake) core.cv.notify_one();
}

// How long a Sync caller spins for its turn before it blocks: the blocks ahead of it are usually short,
// and waking a blocked thread costs more than that on an idle machine.
constexpr std::uint64_t kSyncTurnSpinNanoseconds = 20'000;

}  // namespace

void WorkItem::Perform() {
  if (IsCancelled()) return;
  if (fn_) fn_();
}

Queue::Queue(std::shared_ptr<Core> core) : core_(std::move(core)) {}

std::shared_ptr<Queue> Queue::CreateSerial(std::string label) {
  auto core = std::make_shared<Core>(std::move(label), true);
  core->threads.emplace_back(WorkerLoop, core);
  return std::make_shared<Queue>(std::move(core));
}

Queue::~Queue() {
  {
    std::lock_guard guard(core_->mutex);
    core_->closing = true;
  }
  core_->cv.notify_all();
  // On a thread that runs a block of this queue (its own, or a Sync caller's) the queue is held until
  // that block returns: the queue's thread finishes what is still waiting on its own.
  const bool onQueue = OnQueue(core_.get());
  for (std::thread& t : core_->threads) {
    if (onQueue || t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void Queue::Async(Block fn) { Submit(core_, std::move(fn)); }

void Queue::AsyncAnyThread(Block fn) { Submit(core_, std::move(fn), true); }

void Queue::Async(std::shared_ptr<WorkItem> item) {
  Submit(core_, [item = std::move(item)] { item->Perform(); });
}

void Queue::AsyncAfter(std::uint64_t delayTicks, Block fn) {
  Clock& clock = CurrentClock();
  const std::uint64_t deadline = clock.DeadlineAfter(delayTicks);
  {
    std::lock_guard guard(core_->mutex);
    const std::uint64_t order = core_->delayedOrder++;
    core_->delayed.emplace(std::pair{deadline, order}, Core::Delayed{&clock, std::move(fn)});
    ++core_->delayedGeneration;
    GrowPoolLocked(core_, 1);  // someone has to watch the deadline
  }
  core_->cv.notify_all();
}

void Queue::AsyncAfter(std::uint64_t delayTicks, std::shared_ptr<WorkItem> item) {
  AsyncAfter(delayTicks, [item = std::move(item)] { item->Perform(); });
}

void Queue::Sync(Block fn) {
  // Held for the call: a block run here may drop the last reference to this queue.
  const std::shared_ptr<Core> keep = core_;
  Core& core = *keep;
  if (!core.serial) {
    FrameScope frame(&core);
    fn();
    return;
  }
  if (OnQueue(&core)) {
    std::fprintf(stderr, "Dispatch: Sync onto serial queue \"%s\" from a block already running on it would deadlock\n",
                 core.label.c_str());
    std::abort();
  }
  std::unique_lock lock(core.mutex);
  if (!core.held && core.pinned == 0) {
    // No block running: take the queue over here, without a thread switch. The blocks already
    // submitted (AsyncAnyThread ones only) run first, in their order, on this thread (the queue's
    // thread would have run them before this block anyway, with this caller waiting): handing the
    // queue back and forth between two threads costs two wake-ups, which on an idle machine take longer
    // than the blocks. Any other block waits for the queue's thread: it may depend on the thread it runs
    // on (thread-locals such as a bus's dispatch on this thread, or the queues this caller runs), which
    // on this thread would be the caller's.
    core.held = true;
    std::deque<Core::Ready> before;
    before.swap(core.ready);
    lock.unlock();
    // The queue is handed back however the blocks end: one that throws to this caller leaves it
    // neither held for ever nor without the blocks that had not run yet (back at the front, in order).
    std::size_t next = 0;
    const HandBack handBack([&] {
      std::unique_lock relock(core.mutex);
      while (before.size() > next) {
        core.ready.push_front(std::move(before.back()));
        before.pop_back();
      }
      HandBackLocked(core, std::move(relock));
    });
    FrameScope frame(&core);
    while (next < before.size()) {
      // Whatever the block captured is released before the next one runs.
      Block block = std::move(before[next++].fn);
      block();
    }
    fn();
    return;
  }
  // Busy queue, or blocks waiting that must run on its thread: queue a turn. The queue's thread hands
  // the queue over when it reaches it; this caller hands it back itself, as one that took it over while
  // idle, and then lets the thread go on.
  auto turn = std::make_shared<SyncTurn>();
  ++core.pinned;
  core.ready.push_back(Core::Ready{nullptr, true, true});
  core.turns.push_back(turn);
  const bool wake = core.idle > 0;
  lock.unlock();
  if (wake) core.cv.notify_one();
  if (!SpinBriefly(kSyncTurnSpinNanoseconds, [&] { return turn->granted.load(std::memory_order_acquire); })) {
    std::unique_lock turnLock(turn->mutex);
    turn->cv.wait(turnLock, [&] { return turn->granted.load(std::memory_order_relaxed); });
  }
  const HandBack handBack([&] {
    HandBackLocked(core, std::unique_lock(core.mutex));
    std::lock_guard turnLock(turn->mutex);
    turn->done = true;
    turn->cv.notify_all();
  });
  FrameScope frame(&core);
  fn();
}

const std::string& Queue::Label() const { return core_->label; }

bool Queue::IsSerial() const { return core_->serial; }

bool Queue::IsCurrent() const { return OnQueue(core_.get()); }

std::string Queue::CurrentLabel() { return t_frame ? t_frame->core->label : std::string(); }

std::shared_ptr<Queue> GlobalQueue() {
  // Never destroyed: blocks may still run on it while the process exits.
  static auto* const global = new std::shared_ptr<Queue>(
      std::make_shared<Queue>(std::make_shared<Core>(std::string(kGlobalQueueLabel), false)));
  return *global;
}

}  // namespace Platform::Dispatch

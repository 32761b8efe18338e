#include "Source/Core/Files/LeaseWaits.h"

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/MountType.h"

namespace Files {

// What one LeaseWaits shares with the waiting threads. `lock` is held while a `done` runs, so Stop
// waits for a `done` that runs and none runs after it.
struct LeaseClient {
  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
};

namespace {

// The owner whom the opens of every file on a file system that may stall count for, all together:
// there a file's owner is what a server says (a local user's FUSE server claims any it likes), and an
// open may wait on that server for good. Such files never take more waits than one owner's.
constexpr uid_t kServedFilesOwner = static_cast<uid_t>(-1);

// The owner the open of `entry` counts for; its owner the kernel holds, `uid`, on a local file system.
uid_t OwnerOf(int entry, uid_t uid) {
  const auto type = CachedMountType(entry);
  return type && NeverStalls(*type) ? uid : kServedFilesOwner;
}

struct Job {
  PathWalk::Fd entry;
  std::shared_ptr<LeaseClient> client;
  LeaseWaits::Done done;
  std::function<void()> begins;  // told, when given, that a waiting thread begins the open
};

struct Owner {
  std::size_t waiting = 0;
  std::deque<Job> queued;
};

// The opens of the process. Never destroyed: waiting threads may still end after main returned.
struct Scheduler {
  std::mutex lock;
  std::size_t waiting = 0;
  std::map<uid_t, Owner> owners;
  uid_t lastServed = 0;  // the owners are served in turn from the one after it
};

Scheduler& Shared() {
  static Scheduler* scheduler = new Scheduler;
  return *scheduler;
}

bool Stopped(const std::shared_ptr<LeaseClient>& client) {
  std::lock_guard guard(client->lock);
  return client->stopped;
}

// The next queued open of an owner with a wait to spare, the owners taken in turn; its wait counted.
bool TakeNext(Scheduler& scheduler, Job* job, uid_t* owner) {
  if (scheduler.waiting >= LeaseWaits::kMaxWaiting) return false;
  auto pick = [&](auto from, auto to) {
    for (auto it = from; it != to; ++it) {
      if (it->second.waiting < LeaseWaits::kMaxWaitingPerOwner && !it->second.queued.empty()) return it;
    }
    return scheduler.owners.end();
  };
  auto found = pick(scheduler.owners.upper_bound(scheduler.lastServed), scheduler.owners.end());
  if (found == scheduler.owners.end()) found = pick(scheduler.owners.begin(), scheduler.owners.end());
  if (found == scheduler.owners.end()) return false;
  *job = std::move(found->second.queued.front());
  found->second.queued.pop_front();
  ++found->second.waiting;
  ++scheduler.waiting;
  scheduler.lastServed = *owner = found->first;
  return true;
}

// Gives the wait of `owner` back; an owner with nothing left is forgotten.
void Finish(Scheduler& scheduler, uid_t owner) {
  --scheduler.waiting;
  auto it = scheduler.owners.find(owner);
  if (--it->second.waiting == 0 && it->second.queued.empty()) scheduler.owners.erase(it);
}

void Deliver(Job& job, LeaseWaits::Opened opened, const struct stat& info) {
  std::lock_guard guard(job.client->lock);
  if (job.client->stopped) return;
  try {
    job.done(std::move(opened), info);
  } catch (const std::bad_alloc&) {
    // What `done` could not queue for want of memory is dropped, as its caller drops such work.
  }
}

// Tells the job's client that its open is no longer queued; false once the client stopped.
bool Begin(Job& job) {
  std::lock_guard guard(job.client->lock);
  if (job.client->stopped) return false;
  if (job.begins) job.begins();
  return true;
}

// One waiting thread: opens its job's file, then the next job the turn gives it, until none is left.
void Wait(Job job, uid_t owner) {
  pthread_setname_np(pthread_self(), "LeaseWait");
  Scheduler& scheduler = Shared();
  for (;;) {
    if (Begin(job)) {
      struct stat info {};
      LeaseWaits::Opened opened = PathWalk::OpenWaitingForLease(job.entry.get(), &info);
      Deliver(job, std::move(opened), info);
    }
    job = Job{};  // the entry closed and the client let go outside the lock
    std::lock_guard guard(scheduler.lock);
    Finish(scheduler, owner);
    if (!TakeNext(scheduler, &job, &owner)) return;
  }
}

struct Started {
  Job job;
  uid_t owner;
};

void* RunWait(void* argument) {
  std::unique_ptr<Started> started(static_cast<Started*>(argument));
  Wait(std::move(started->job), started->owner);
  return nullptr;
}

// Starts a waiting thread for every queued open the limits allow. An open that gets no thread is
// answered with the error, outside the lock, and the rest wait for a thread to end.
void Dispatch(Scheduler& scheduler) {
  std::optional<Job> failed;
  {
    std::lock_guard guard(scheduler.lock);
    Job job;
    uid_t owner = 0;
    while (TakeNext(scheduler, &job, &owner)) {
      auto* started = new (std::nothrow) Started{std::move(job), owner};
      pthread_attr_t attributes;
      pthread_t thread;
      bool running = false;
      if (started != nullptr && pthread_attr_init(&attributes) == 0) {
        running = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attributes, RunWait, started) == 0;
        pthread_attr_destroy(&attributes);
      }
      if (running) continue;
      Finish(scheduler, owner);
      if (started != nullptr) {
        failed.emplace(std::move(started->job));
        delete started;
      } else {
        failed.emplace(std::move(job));
      }
      break;
    }
  }
  if (failed) Deliver(*failed, std::unexpected(EAGAIN), {});
}

}  // namespace

LeaseWaits::LeaseWaits() : client_(std::make_shared<LeaseClient>()) {}

LeaseWaits::~LeaseWaits() { Stop(); }

bool LeaseWaits::Open(PathWalk::Fd entry, Done done) {
  return Queue(std::move(entry), std::move(done), {}).has_value();
}

std::optional<std::size_t> LeaseWaits::Queue(PathWalk::Fd entry, Done done, std::function<void()> begins) {
  // The owner as the kernel has it already: the caller may be a thread nothing may hold up, and a file
  // system asked (a user's FUSE server that stopped answering) could hold it for good.
  struct statx info {};
  if (!done || !entry ||
      ::statx(entry.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC | AT_SYMLINK_NOFOLLOW, STATX_UID, &info) != 0 ||
      Stopped(client_)) {
    return std::nullopt;
  }
  Scheduler& scheduler = Shared();
  std::size_t ahead = 0;
  try {
    const uid_t counted = OwnerOf(entry.get(), info.stx_uid);  // the mount table read outside the lock
    std::lock_guard guard(scheduler.lock);
    Owner& owner = scheduler.owners[counted];
    if (owner.queued.size() >= kMaxQueuedPerOwner) return std::nullopt;
    ahead = owner.waiting + owner.queued.size();
    owner.queued.push_back(Job{std::move(entry), client_, std::move(done), std::move(begins)});
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  Dispatch(scheduler);
  return ahead;
}

LeaseWaits::Opened LeaseWaits::OpenWithin(PathWalk::Fd entry, std::uint64_t boundTicks, struct stat* info,
                                          Bound bound) {
  struct Result {
    bool began = false;
    bool done = false;
    Opened opened = std::unexpected(EIO);
    struct stat info {};
  };
  std::shared_ptr<Result> result;
  try {
    result = std::make_shared<Result>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  std::shared_ptr<LeaseClient> client = client_;
  Platform::Clock& clock = Platform::CurrentClock();
  const std::uint64_t handedIn = clock.ContinuousTicks();
  // `done` and `begins` run under the client's lock, which the waits below hold between their looks.
  const std::optional<std::size_t> ahead = Queue(
      std::move(entry),
      [result, client](Opened opened, const struct stat& attributes) {
        result->opened = std::move(opened);
        result->info = attributes;
        result->done = true;
        client->changed.notify_all();
      },
      [result, client] {
        result->began = true;
        client->changed.notify_all();
      });
  if (!ahead) return std::unexpected(Stopped(client) ? ECANCELED : EWOULDBLOCK);
  std::unique_lock guard(client->lock);
  std::uint64_t deadline = Platform::AddTicks(handedIn, boundTicks);
  if (bound == Bound::kEachWait) {
    // Its turn: a bound for each kMaxWaitingPerOwner opens of its owner ahead of it, and one more for a
    // wait of the process to come free.
    const std::uint64_t turns = *ahead / kMaxWaitingPerOwner + 1;
    const std::uint64_t turnTicks = boundTicks > Platform::kForever / turns ? Platform::kForever : boundTicks * turns;
    clock.WaitUntil(client->changed, guard, Platform::AddTicks(handedIn, turnTicks),
                    [&] { return result->began || result->done || client->stopped; });
    if (!result->began && !result->done) return std::unexpected(client->stopped ? ECANCELED : ETIMEDOUT);
    deadline = clock.DeadlineAfter(boundTicks);  // counted from now, as the open begins to wait
  }
  clock.WaitUntil(client->changed, guard, deadline, [&] { return result->done || client->stopped; });
  if (!result->done) return std::unexpected(client->stopped ? ECANCELED : ETIMEDOUT);
  if (info != nullptr) *info = result->info;
  return std::move(result->opened);
}

void LeaseWaits::Stop() {
  std::lock_guard guard(client_->lock);
  client_->stopped = true;
  client_->changed.notify_all();
}

std::size_t LeaseWaits::Waiting() {
  Scheduler& scheduler = Shared();
  std::lock_guard guard(scheduler.lock);
  return scheduler.waiting;
}

std::uint64_t LeaseBreakBound() {
  constexpr std::uint64_t kKernelDefaultSeconds = 45;
  constexpr std::uint64_t kMarginSeconds = 15;
  std::uint64_t seconds = 0;
  std::ifstream("/proc/sys/fs/lease-break-time") >> seconds;
  if (seconds == 0 || seconds > 24 * 3600) seconds = kKernelDefaultSeconds;
  return Platform::TicksFromSeconds(seconds + kMarginSeconds);
}

}  // namespace Files

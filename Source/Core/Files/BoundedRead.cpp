#include "Source/Core/Files/BoundedRead.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Clock/Clock.h"

namespace BoundedRead {
namespace {

std::atomic<std::size_t> gReadsInFlight{0};

bool ReserveRead() {
  std::size_t now = gReadsInFlight.load();
  do {
    if (now >= kMaxReadsInFlight) return false;
  } while (!gReadsInFlight.compare_exchange_weak(now, now + 1));
  return true;
}

// A hand-over wakes the reader and then its caller: each wake-up of a sleeping thread takes tens of
// microseconds on a loaded machine, longer than a small file takes to read. So each side first looks
// for the other's answer for a moment before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

template <class Ready>
void SpinBriefly(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + kSpin;
  while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

// One reader thread: the work handed to it and how its last work ended. The flags are written under
// the lock and also read without it while spinning.
struct Slot {
  std::function<void()> work;
  std::atomic<bool> handed{false};    // work is waiting for the thread
  std::atomic<bool> finished{false};  // the work ended and its caller still waits for it
  bool abandoned = false;             // its caller stopped waiting: the thread ends after the work
  bool quit = false;                  // idle, and not wanted any more
};

}  // namespace

// What the reader threads share with their Reader; it lives as long as the last of them.
struct ReaderState {
  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::shared_ptr<Slot>> idle;
};

namespace {

void ServeReads(const std::shared_ptr<ReaderState>& shared, const std::shared_ptr<Slot>& slot) {
  pthread_setname_np(pthread_self(), "BoundedRead");
  std::unique_lock guard(shared->lock);
  for (;;) {
    if (!slot->handed.load()) {
      guard.unlock();
      SpinBriefly([&] { return slot->handed.load(); });
      guard.lock();
    }
    shared->changed.wait(guard, [&] { return slot->work != nullptr || slot->quit || shared->stopping; });
    if (slot->work == nullptr) return;
    std::function<void()> work = std::exchange(slot->work, nullptr);
    slot->handed.store(false);
    guard.unlock();
    work();
    work = nullptr;  // what the work holds goes here, outside the lock
    guard.lock();
    gReadsInFlight.fetch_sub(1);
    if (slot->abandoned) return;
    slot->finished.store(true);
    shared->changed.notify_all();
  }
}

}  // namespace

Reader::Reader(std::uint64_t boundTicks) : boundTicks_(boundTicks), shared_(std::make_shared<ReaderState>()) {}

Reader::~Reader() { Stop(); }

void Reader::Stop() {
  std::lock_guard guard(shared_->lock);
  shared_->stopping = true;
  shared_->idle.clear();
  shared_->changed.notify_all();
}

NTSTATUS Reader::Run(std::function<void()> work) {
  if (!work) return STATUS_INVALID_PARAMETER;
  if (!ReserveRead()) return STATUS_INSUFFICIENT_RESOURCES;
  std::unique_lock guard(shared_->lock);
  if (shared_->stopping) {
    gReadsInFlight.fetch_sub(1);
    return STATUS_CANCELLED;
  }
  std::shared_ptr<Slot> slot;
  if (!shared_->idle.empty()) {
    slot = std::move(shared_->idle.back());
    shared_->idle.pop_back();
    slot->work = std::move(work);
    slot->handed.store(true);
    shared_->changed.notify_all();
  } else {
    try {
      slot = std::make_shared<Slot>();
      slot->work = std::move(work);
      slot->handed.store(true);
      std::thread([shared = shared_, slot] { ServeReads(shared, slot); }).detach();
    } catch (const std::bad_alloc&) {
      gReadsInFlight.fetch_sub(1);
      return STATUS_INSUFFICIENT_RESOURCES;
    } catch (const std::system_error&) {
      gReadsInFlight.fetch_sub(1);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }

  guard.unlock();
  SpinBriefly([&] { return slot->finished.load(); });
  guard.lock();
  Platform::Clock& clock = Platform::CurrentClock();
  clock.WaitUntil(shared_->changed, guard, clock.DeadlineAfter(boundTicks_),
                  [&] { return slot->finished || shared_->stopping; });
  if (!slot->finished) {
    slot->abandoned = true;
    return shared_->stopping ? STATUS_CANCELLED : STATUS_IO_TIMEOUT;
  }
  slot->finished.store(false);
  if (!shared_->stopping) {
    try {
      shared_->idle.push_back(std::move(slot));
    } catch (const std::bad_alloc&) {
      slot->quit = true;
      shared_->changed.notify_all();
    }
  }
  return STATUS_SUCCESS;
}

std::size_t ReadsInFlight() { return gReadsInFlight.load(); }

}  // namespace BoundedRead

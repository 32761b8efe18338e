// Serial queue hand-off cost against a minimal hand-written baseline: one worker thread fed through a
// mutex, a condition variable and a deque of std::function, which is the least a queue must do.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/Dispatch.h"

namespace {

constexpr int kBatch = 1000;

class BaselineQueue {
 public:
  BaselineQueue() : worker_([this] { Loop(); }) {}
  ~BaselineQueue() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void Async(std::function<void()> fn) {
    {
      std::lock_guard guard(mutex_);
      items_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  void Sync(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Async([&] {
      fn();
      std::lock_guard guard(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !items_.empty(); });
      if (items_.empty()) return;
      auto fn = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  std::thread worker_;
};

void BM_BaselineAsyncBatch(benchmark::State& state) {
  BaselineQueue queue;
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Async([&] { ++counter; });
    queue.Sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BaselineAsyncBatch)->UseRealTime();

void BM_SerialQueueAsyncBatch(benchmark::State& state) {
  auto queue = Platform::Dispatch::Queue::CreateSerial("bench.serial");
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue->Async([&] { ++counter; });
    queue->Sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SerialQueueAsyncBatch)->UseRealTime();

void BM_BaselineSyncRoundTrip(benchmark::State& state) {
  BaselineQueue queue;
  for (auto _ : state) queue.Sync([] {});
}
BENCHMARK(BM_BaselineSyncRoundTrip)->UseRealTime();

void BM_SerialQueueSyncRoundTrip(benchmark::State& state) {
  auto queue = Platform::Dispatch::Queue::CreateSerial("bench.sync");
  for (auto _ : state) queue->Sync([] {});
}
BENCHMARK(BM_SerialQueueSyncRoundTrip)->UseRealTime();

}  // namespace

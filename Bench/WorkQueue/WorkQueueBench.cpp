// Latency of a work item activated with delay 0, from ActivateWorkItem to the start of its routine,
// against the least a hand-off to another thread costs: one flag under a mutex and one condition
// variable wake-up of a waiting thread. Each iteration starts with every worker idle, so the item
// takes the queue's whole path from activation to an idle worker's wake-up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Source/Core/WorkQueue/WorkQueue.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The routine side of one measurement: when the run started, and that it ended.
struct RunRecord {
  std::mutex mutex;
  std::condition_variable cv;
  SteadyClock::time_point started;
  bool done = false;

  void MarkRun() {
    const auto now = SteadyClock::now();
    std::lock_guard guard(mutex);
    started = now;
    done = true;
    cv.notify_one();
  }
  SteadyClock::time_point WaitRun() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
    done = false;
    return started;
  }
};

void BM_WorkItemDelay0(benchmark::State& state) {
  auto* queue = new WorkQueue::WorkQueue(nullptr, 0, 4);
  if (queue->Initialize() != STATUS_SUCCESS) {
    state.SkipWithError("queue initialisation failed");
    queue->Release();
    return;
  }
  RunRecord record;
  _QV_WORK_HANDLE* handle = nullptr;
  auto routine = [](_QV_WORK_HANDLE*, std::uint64_t context) { reinterpret_cast<RunRecord*>(context)->MarkRun(); };
  if (queue->CreateWorkItem(routine, nullptr, reinterpret_cast<std::uint64_t>(&record), &handle) != STATUS_SUCCESS) {
    state.SkipWithError("item creation failed");
    queue->Release();
    return;
  }
  for (auto _ : state) {
    const auto before = SteadyClock::now();
    if (queue->ActivateWorkItem(handle, 0) != STATUS_SUCCESS) {
      state.SkipWithError("activation failed");
      break;
    }
    const auto started = record.WaitRun();
    state.SetIterationTime(std::chrono::duration<double>(started - before).count());
    // Let the worker finish and go idle before the next activation.
    std::uint32_t busy = 1;
    while (busy != 0) {
      queue->GetStats(nullptr, nullptr, nullptr, nullptr, &busy);
      std::this_thread::yield();
    }
  }
  queue->ReleaseWorkItem(handle);
  queue->Release();
}
BENCHMARK(BM_WorkItemDelay0)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: a thread waiting on a condition variable is handed a flag.
void BM_ConditionVariableHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  bool pending = false;
  bool stopping = false;
  RunRecord record;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return pending || stopping; });
      if (stopping) return;
      pending = false;
      lock.unlock();
      record.MarkRun();
      lock.lock();
    }
  });
  for (auto _ : state) {
    const auto before = SteadyClock::now();
    {
      std::lock_guard guard(mutex);
      pending = true;
    }
    wake.notify_one();
    const auto started = record.WaitRun();
    state.SetIterationTime(std::chrono::duration<double>(started - before).count());
  }
  {
    std::lock_guard guard(mutex);
    stopping = true;
  }
  wake.notify_one();
  worker.join();
}
BENCHMARK(BM_ConditionVariableHandOff)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

#include "Platform/KernelSim/BusBridgePeer.h"

#include <algorithm>
#include <chrono>

#include "Platform/Clock/Clock.h"

namespace Platform::KernelSim {
namespace {

constexpr std::uint64_t kFirstPauseMs = 1;
constexpr std::uint64_t kLongestPauseMs = 50;
// How long the collector waits for a doorbell before it looks whether it is being stopped.
constexpr int kCollectorWakeMs = 100;

}  // namespace

kern_return_t BusBridgePeer::Inject(std::span<const std::uint8_t> entry) {
  return agent_->InjectEntry(kToUserspace, entry);
}

kern_return_t BusBridgePeer::InjectWaiting(std::span<const std::uint8_t> entry, int timeoutMs) {
  Clock& clock = CurrentClock();
  const std::uint64_t deadline = clock.DeadlineAfter(TicksFromMilliseconds(static_cast<std::uint64_t>(timeoutMs)));
  std::uint64_t pauseMs = kFirstPauseMs;
  for (;;) {
    const kern_return_t result = Inject(entry);
    if (result != kIOReturnOverrun || clock.ContinuousTicks() >= deadline) return result;
    clock.SleepUntil(std::min(deadline, clock.DeadlineAfter(TicksFromMilliseconds(pauseMs))));
    pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
  }
}

std::vector<Entry> BusBridgePeer::Collect() {
  std::vector<Entry> entries = agent_->Drain(kToKernel);
  if (!entries.empty()) agent_->WakeQueuePort(kToKernel);
  return entries;
}

std::vector<Entry> BusBridgePeer::CollectAtLeast(std::size_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<Entry> entries;
  for (;;) {
    const std::uint64_t rung = agent_->DoorbellCount(kToKernel);
    for (Entry& entry : Collect()) entries.push_back(std::move(entry));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (entries.size() >= count || left.count() <= 0) return entries;
    agent_->WaitForDoorbells(kToKernel, rung + 1, static_cast<int>(left.count()));
  }
}

BusBridgeFeeder::BusBridgeFeeder(std::shared_ptr<MorvekAgent> agent, Source source, double ratePerSecond)
    : peer_(std::move(agent)), source_(std::move(source)) {
  thread_ = std::thread([this, ratePerSecond] { Run(ratePerSecond); });
}

BusBridgeFeeder::~BusBridgeFeeder() { Stop(); }

void BusBridgeFeeder::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  // An entry the reader already took is counted once the thread is gone, so the counts read after
  // Stop are final.
  if (thread_.joinable()) thread_.join();
}

bool BusBridgeFeeder::PauseUntil(std::uint64_t deadlineTicks) {
  std::unique_lock guard(lock_);
  CurrentClock().WaitUntil(wake_, guard, deadlineTicks, [&] { return stopping_; });
  return !stopping_;
}

bool BusBridgeFeeder::WaitUntilDone(int timeoutMs) {
  std::unique_lock guard(lock_);
  return wake_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done_.load(); });
}

void BusBridgeFeeder::Run(double ratePerSecond) {
  Clock& clock = CurrentClock();
  const std::uint64_t start = clock.ContinuousTicks();
  for (std::uint64_t index = 0;; ++index) {
    std::optional<Entry> entry = source_(index);
    if (!entry) break;
    // Entry n is due n / rate seconds after the start, so a late entry does not shift the ones after it.
    // At a rate so slow that this lies beyond the clock's range, it is never due.
    std::uint64_t due = 0;
    if (ratePerSecond > 0) {
      const double offset = static_cast<double>(index) * kTicksPerSecond / ratePerSecond;
      due = offset < static_cast<double>(kForever - start) ? AddTicks(start, static_cast<std::uint64_t>(offset))
                                                           : kForever;
    }
    if (!PauseUntil(due)) return;
    std::uint64_t pauseMs = kFirstPauseMs;
    for (;;) {
      const kern_return_t result = peer_.Inject(*entry);
      if (result == kIOReturnSuccess) {
        injected_.fetch_add(1, std::memory_order_acq_rel);
        break;
      }
      if (result != kIOReturnOverrun) {
        refused_.fetch_add(1, std::memory_order_acq_rel);
        break;
      }
      if (!PauseUntil(clock.DeadlineAfter(TicksFromMilliseconds(pauseMs)))) return;
      pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
    }
  }
  std::lock_guard guard(lock_);
  done_.store(true, std::memory_order_release);
  wake_.notify_all();
}

BusBridgeCollector::BusBridgeCollector(std::shared_ptr<MorvekAgent> agent, Sink sink)
    : peer_(std::move(agent)), sink_(std::move(sink)) {
  thread_ = std::thread([this] { Run(); });
}

BusBridgeCollector::~BusBridgeCollector() {
  stopping_.store(true, std::memory_order_release);
  thread_.join();
  Take();
}

void BusBridgeCollector::Take() {
  for (const Entry& entry : peer_.Collect()) {
    sink_(entry);
    collected_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void BusBridgeCollector::Run() {
  while (!stopping_.load(std::memory_order_acquire)) {
    const std::uint64_t rung = peer_.agent()->DoorbellCount(BusBridgePeer::kToKernel);
    Take();
    peer_.agent()->WaitForDoorbells(BusBridgePeer::kToKernel, rung + 1, kCollectorWakeMs);
  }
}

}  // namespace Platform::KernelSim

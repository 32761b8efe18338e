#pragma once
// The kernel's end of the bus-bridge data-queue pair of "MorvekAgent": it puts packaged events into
// queue 2 (towards user space), as the kernel's event bus would, and takes what the daemon writes into
// queue 1 (towards the kernel). For tests, in-process, and for qvkernsim's command line.
//
// BusBridgePeer does single steps; BusBridgeFeeder injects a stream of entries at a steady rate on a
// thread of its own, and BusBridgeCollector hands every entry that arrives in queue 1 to a callback.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Platform/KernelSim/EntryFile.h"
#include "Platform/KernelSim/MorvekAgent.h"

namespace Platform::KernelSim {

class BusBridgePeer {
 public:
  static constexpr std::uint32_t kToKernel = 1;     // written by the daemon, read here
  static constexpr std::uint32_t kToUserspace = 2;  // written here, read by the daemon

  explicit BusBridgePeer(std::shared_ptr<MorvekAgent> agent) : agent_(std::move(agent)) {}

  // Puts one entry into queue 2 and wakes the reader when the queue was empty. kIOReturnOverrun while
  // the queue is full, kIOReturnBadArgument for an entry that can never fit.
  kern_return_t Inject(std::span<const std::uint8_t> entry);
  // As Inject, but while queue 2 is full waits for the reader to make room (backing off from 1 ms to
  // 50 ms, on the current clock) until `timeoutMs` of that clock have passed.
  kern_return_t InjectWaiting(std::span<const std::uint8_t> entry, int timeoutMs);

  // Takes every entry that has arrived in queue 1; when it took any, wakes the writer's port, which
  // tells the daemon that there is room again.
  std::vector<Entry> Collect();
  // Collects until at least `count` entries have come or `timeoutMs` of real time have passed, waking on
  // the doorbells the daemon rings after writing.
  std::vector<Entry> CollectAtLeast(std::size_t count, int timeoutMs);

  const std::shared_ptr<MorvekAgent>& agent() const { return agent_; }

 private:
  std::shared_ptr<MorvekAgent> agent_;
};

// Injects entries into queue 2 at `ratePerSecond` (0: as fast as the reader takes them) until the source
// runs dry or Stop is called. The source is asked for entry 0, 1, 2, ... and answers nullopt when it has
// no more.
class BusBridgeFeeder {
 public:
  using Source = std::function<std::optional<Entry>(std::uint64_t index)>;

  BusBridgeFeeder(std::shared_ptr<MorvekAgent> agent, Source source, double ratePerSecond);
  ~BusBridgeFeeder();
  BusBridgeFeeder(const BusBridgeFeeder&) = delete;
  BusBridgeFeeder& operator=(const BusBridgeFeeder&) = delete;

  // Stops the feed and waits for its thread: the counts are final afterwards.
  void Stop();
  // True once the source ran dry and everything it gave was injected (or refused as never fitting).
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Waits (real time) until Done; false after `timeoutMs`.
  bool WaitUntilDone(int timeoutMs);
  std::uint64_t Injected() const { return injected_.load(std::memory_order_acquire); }
  std::uint64_t Refused() const { return refused_.load(std::memory_order_acquire); }

 private:
  void Run(double ratePerSecond);
  // Waits on the current clock until `deadlineTicks` or Stop; false when stopped.
  bool PauseUntil(std::uint64_t deadlineTicks);

  BusBridgePeer peer_;
  Source source_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> injected_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

// Hands every entry that arrives in queue 1 to `sink`, in order, on a thread of its own, until
// destroyed (what has arrived by then is still handed over).
class BusBridgeCollector {
 public:
  using Sink = std::function<void(const Entry&)>;

  BusBridgeCollector(std::shared_ptr<MorvekAgent> agent, Sink sink);
  ~BusBridgeCollector();
  BusBridgeCollector(const BusBridgeCollector&) = delete;
  BusBridgeCollector& operator=(const BusBridgeCollector&) = delete;

  std::uint64_t Collected() const { return collected_.load(std::memory_order_acquire); }

 private:
  void Run();
  void Take();

  BusBridgePeer peer_;
  Sink sink_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> collected_{0};
  std::thread thread_;
};

}  // namespace Platform::KernelSim

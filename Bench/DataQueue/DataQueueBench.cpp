// Data-queue throughput between two processes (the kernel simulator producing, a child process
// consuming through the mapped memfd and its notification port) against memcpy of the same bytes in
// one process, and the wake-up latency from an enqueue into an empty queue to the consumer holding it.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/KernelClient/KernelClient.h"
#include "Platform/KernelSim/MorvekAgent.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"

namespace {

using Platform::KernelSim::MorvekAgent;

constexpr std::uint32_t kType = 4;             // queue towards user space
constexpr std::size_t kQueueBytes = 4u << 20;  // 4 MiB of entries
constexpr std::size_t kBatchBytes = 4u << 20;  // bytes per measured iteration
constexpr std::uint32_t kMarker = 1;           // entry size that ends a batch
constexpr std::uint32_t kStop = 2;             // entry size that ends the consumer
constexpr std::uint32_t kLatencyProbe = 8;     // entry carrying a CLOCK_MONOTONIC time in ns

std::uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + ts.tv_nsec;
}

// The consumer process: drains queue 4, acknowledges each batch marker with one byte, and at the end
// writes the sorted wake-up latencies it measured.
int Consume(int goFd, int ackFd) {
  char go;
  if (::read(goFd, &go, 1) != 1) return 2;
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
  io_connect_t connect = MACH_PORT_NULL;
  if (IOServiceOpen(service, mach_task_self(), 0, &connect) != kIOReturnSuccess) return 3;
  mach_vm_address_t address = 0;
  mach_vm_size_t size = 0;
  if (IOConnectMapMemory64(connect, kType, mach_task_self(), &address, &size, kIOMapAnywhere) != kIOReturnSuccess)
    return 4;
  mach_port_t port = IODataQueueAllocateNotificationPort();
  if (IOConnectSetNotificationPort(connect, kType, port, 0) != kIOReturnSuccess) return 5;
  auto* queue = reinterpret_cast<IODataQueueMemory*>(address);
  std::vector<std::uint8_t> buffer(65536);
  std::vector<std::uint64_t> latencies;
  for (;;) {
    if (IODataQueuePeek(queue) == nullptr) {
      struct {
        mach_msg_header_t header;
        mach_msg_trailer_t trailer;
      } wake{};
      const kern_return_t result =
          mach_msg(&wake.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof wake, port, 30000, 0);
      if (result != KERN_SUCCESS) return 6;
      continue;
    }
    auto length = static_cast<std::uint32_t>(buffer.size());
    if (IODataQueueDequeue(queue, buffer.data(), &length) != kIOReturnSuccess) return 7;
    if (length == kLatencyProbe) {
      std::uint64_t sent;
      std::memcpy(&sent, buffer.data(), sizeof sent);
      latencies.push_back(NowNs() - sent);
    } else if (length == kMarker) {
      if (::write(ackFd, "a", 1) != 1) return 8;
    } else if (length == kStop) {
      break;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const std::uint64_t count = latencies.size();
  if (::write(ackFd, &count, sizeof count) != sizeof count) return 9;
  if (count != 0 && ::write(ackFd, latencies.data(), count * 8) != static_cast<ssize_t>(count * 8)) return 9;
  return 0;
}

// A consumer child and the simulator under a temporary root, for one benchmark run.
class Pair {
 public:
  Pair() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvbench.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    Platform::SetRootPrefix(root_);
    int go[2], ack[2];
    if (::pipe(go) != 0 || ::pipe(ack) != 0) std::abort();
    // Forked before the simulator's thread exists.
    child_ = ::fork();
    if (child_ == 0) {
      ::close(go[1]);
      ::close(ack[0]);
      ::_exit(Consume(go[0], ack[1]));
    }
    ::close(go[0]);
    ::close(ack[1]);
    ackFd_ = ack[0];
    simulator_ = Platform::KernelSim::Simulator::Start();
    agent_ = std::make_shared<MorvekAgent>();
    agent_->SetQueueSize(kType, kQueueBytes);
    simulator_->Publish(MorvekAgent::kServiceName, agent_);
    if (::write(go[1], "g", 1) != 1) std::abort();
    ::close(go[1]);
    if (!agent_->WaitForQueuePort(kType, 30000)) std::abort();
  }
  ~Pair() { Stop(); }
  // Ends the consumer and returns the wake-up latencies it measured, sorted.
  std::vector<std::uint64_t> Stop() {
    if (stopped_) return latencies_;
    stopped_ = true;
    Put(std::vector<std::uint8_t>(kStop));
    std::uint64_t count = 0;
    if (::read(ackFd_, &count, sizeof count) == sizeof count && count != 0) {
      latencies_.resize(count);
      std::size_t got = 0;
      while (got < count * 8) {
        const ssize_t n = ::read(ackFd_, reinterpret_cast<char*>(latencies_.data()) + got, count * 8 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    int status = 0;
    ::waitpid(child_, &status, 0);
    ::close(ackFd_);
    simulator_.reset();
    Platform::SetRootPrefix("/");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    return latencies_;
  }
  void Put(std::span<const std::uint8_t> entry) {
    while (agent_->InjectEntry(kType, entry) == kIOReturnOverrun) ::sched_yield();
  }
  void WaitForAck() {
    char a;
    if (::read(ackFd_, &a, 1) != 1) std::abort();
  }
  void WaitUntilDrained() {
    IODataQueueMemory* queue = agent_->QueueMemory(kType);
    while (std::atomic_ref<std::uint32_t>(queue->head).load(std::memory_order_acquire) !=
           std::atomic_ref<std::uint32_t>(queue->tail).load(std::memory_order_acquire)) {
      ::sched_yield();
    }
  }

 private:
  bool stopped_ = false;
  std::string root_;
  pid_t child_ = -1;
  int ackFd_ = -1;
  std::unique_ptr<Platform::KernelSim::Simulator> simulator_;
  std::shared_ptr<MorvekAgent> agent_;
  std::vector<std::uint64_t> latencies_;
};

void BM_DataQueueTwoProcesses(benchmark::State& state) {
  const auto entrySize = static_cast<std::size_t>(state.range(0));
  const std::size_t perBatch = kBatchBytes / entrySize;
  std::vector<std::uint8_t> entry(entrySize, 0x5A);
  const std::vector<std::uint8_t> marker(kMarker);
  auto pair = std::make_unique<Pair>();
  for (auto _ : state) {
    for (std::size_t i = 0; i < perBatch; ++i) pair->Put(entry);
    pair->Put(marker);
    pair->WaitForAck();  // the consumer has taken the whole batch
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perBatch * entrySize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perBatch));
  pair.reset();
}
BENCHMARK(BM_DataQueueTwoProcesses)->Arg(256)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same bytes copied entry by entry within one process.
void BM_MemcpyBaseline(benchmark::State& state) {
  const auto entrySize = static_cast<std::size_t>(state.range(0));
  const std::size_t perBatch = kBatchBytes / entrySize;
  std::vector<std::uint8_t> source(kBatchBytes, 0x5A), target(kBatchBytes);
  for (auto _ : state) {
    for (std::size_t i = 0; i < perBatch; ++i)
      std::memcpy(target.data() + i * entrySize, source.data() + i * entrySize, entrySize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perBatch * entrySize));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perBatch));
}
BENCHMARK(BM_MemcpyBaseline)->Arg(256)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

// One entry into an empty queue per iteration: the producer's wake-up reaches a consumer waiting on its
// port. The iteration time is the round trip until the producer sees the queue drained; the counters
// are the one-way latencies the consumer measured.
void BM_WakeupLatency(benchmark::State& state) {
  auto pair = std::make_unique<Pair>();
  std::uint8_t probe[kLatencyProbe];
  for (auto _ : state) {
    const std::uint64_t now = NowNs();
    std::memcpy(probe, &now, sizeof now);
    pair->Put(probe);
    pair->WaitUntilDrained();
  }
  const std::vector<std::uint64_t> latencies = pair->Stop();
  if (!latencies.empty()) {
    state.counters["wake_p50_us"] = static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
    state.counters["wake_p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
  }
}
BENCHMARK(BM_WakeupLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

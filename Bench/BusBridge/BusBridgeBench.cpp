// Kernel -> bus throughput of the bus bridge: 40-field packaged events put into queue 2 by the kernel
// simulator, read by the bridge's reader, checked and rebuilt, and thrown on a bus whose throw hands
// each event to a no-op receiver; against UnpackageEvent alone on the same bytes, in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Platform/KernelSim/BusBridgePeer.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/Bridge/BusBridge.h"
#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Source/Events/Typed/ObjCPopulator.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tools/qvkernsim/SyntheticEvents.h"

namespace {

constexpr std::uint32_t kAgentOnline = 0x160000AC;  // 41 fields of its own, plus the universal ones
constexpr std::size_t kFields = 40;
constexpr int kBatch = 2048;                   // events per measured pass
constexpr std::size_t kQueueBytes = 4u << 20;  // room for a whole pass in queue 2

// What the no-op receiver has been handed, and a wake-up for the benchmark's thread once it reaches the
// target (so that thread does not compete with the reader while it waits).
struct Received {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> target{0};
  std::mutex lock;
  std::condition_variable reached;

  void WaitFor(std::uint64_t value) {
    std::unique_lock guard(lock);
    target.store(value);
    reached.wait(guard, [&] { return count.load() >= value; });
  }
};

Received& Seen() {
  static auto* received = new Received();
  return *received;
}

EventsTest::ManifestBus& Bus() {
  static auto* bus = [] {
    auto* made = new EventsTest::ManifestBus();
    made->onThrow = [](IEvent* event) {  // the no-op receiver
      event->Release();
      Received& seen = Seen();
      if (seen.count.fetch_add(1) + 1 == seen.target.load()) {
        std::lock_guard guard(seen.lock);
        seen.reached.notify_all();
      }
    };
    return made;
  }();
  return *bus;
}

const std::vector<std::uint8_t>& Bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    auto made = SyntheticEvents::Make(kAgentOnline, 1, {.maxFields = kFields});
    if (!made || made->at(4) != kFields) {
      std::fprintf(stderr, "no %zu-field event\n", kFields);
      std::abort();
    }
    IEvent* event = nullptr;
    if (!NT_SUCCESS(UnpackageEvent(&Bus(), made->data(), static_cast<std::uint32_t>(made->size()), &event))) {
      std::fprintf(stderr, "the event does not unpack\n");
      std::abort();
    }
    event->Release();
    return *made;
  }();
  return bytes;
}

void UnpackageAlone(benchmark::State& state) {
  const auto& bytes = Bytes();
  for (auto _ : state) {
    IEvent* event = nullptr;
    UnpackageEvent(&Bus(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), &event);
    event->Release();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(UnpackageAlone);

NTSTATUS BusForAnyContext(void*, std::uint32_t, void** out) {
  Bus().AddRef();
  *out = static_cast<IEventBus*>(&Bus());
  return STATUS_SUCCESS;
}

// The simulator, a gateway of its own and a started bridge, under a scratch root.
struct Rig {
  std::string root;
  std::unique_ptr<Platform::KernelSim::Simulator> simulator;
  std::shared_ptr<Platform::KernelSim::MorvekAgent> agent;
  std::shared_ptr<KernelExtension> gateway;
  std::shared_ptr<BusBridge> bridge;
  int context = 0;

  Rig() {
    char dir[] = "/tmp/qv-bench-bridge-XXXXXX";
    root = ::mkdtemp(dir);
    Platform::SetRootPrefix(root);
    simulator = Platform::KernelSim::Simulator::Start();
    agent = std::make_shared<Platform::KernelSim::MorvekAgent>();
    agent->SetQueueSize(Platform::KernelSim::BusBridgePeer::kToUserspace, kQueueBytes);
    simulator->Publish(Platform::KernelSim::MorvekAgent::kServiceName, agent);
    TypedEvents::SetCoreLookups({&BusForAnyContext, TypedEvents::GetCoreLookups().createClassInstance});
    gateway = KernelExtension::makeInstance();
    BusBridge::useGateway(gateway);
    bridge = BusBridge::initWithContext(&context);
    bridge->start();
    if (!bridge->bridging()) {
      std::fprintf(stderr, "the bridge did not map its queues\n");
      std::abort();
    }
  }
  ~Rig() {
    bridge->stop();
    bridge.reset();
    BusBridge::useGateway(nullptr);
    gateway.reset();
    simulator.reset();
    std::filesystem::remove_all(root);
  }
};

// Each pass: with the bridge stopped, the kernel side fills queue 2 with a batch; the timed part is the
// bridge's start (mapping both queues) and its reader draining the batch onto the bus, so what is
// measured is the bridge's own work, not the wake-ups of a producer and a consumer taking turns.
void KernelToBus(benchmark::State& state) {
  Rig rig;
  Platform::KernelSim::BusBridgePeer peer(rig.agent);
  const auto& bytes = Bytes();
  std::uint64_t target = Seen().count.load();
  for (auto _ : state) {
    state.PauseTiming();
    rig.bridge->stop();
    for (int i = 0; i < kBatch; ++i) {
      if (peer.Inject(bytes) != kIOReturnSuccess) state.SkipWithError("queue 2 is too small for a pass");
    }
    target += kBatch;
    state.ResumeTiming();
    rig.bridge->start();
    Seen().WaitFor(target);
  }
  if (rig.bridge->drops().malformed != 0) state.SkipWithError("entries were dropped");
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(KernelToBus)->UseRealTime();

}  // namespace

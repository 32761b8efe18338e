// Throughput of the bus bridge.
// - KernelToBus: 40-field packaged events put into queue 2 by the kernel simulator, read by the bridge's
//   reader, checked and rebuilt, and thrown on a bus whose throw hands each event to a no-op receiver;
//   against UnpackageEvent alone on the same bytes, in the same run.
// - The whole core started with "Zero" (its bus, its main queue's workers, every actor a no-op counter):
//   CoreKernelToBus feeds file-information requests, which "Zero" routes to an actor, and counts them
//   there; CoreRoundTrip feeds file-information reports, which "Zero" routes back to the bridge, and
//   counts them as they come back in queue 1 (kernel -> bus -> bridge -> kernel). The first is the
//   second's baseline in the same run. CoreRoundTripAtRate holds a steady rate for a few seconds, with
//   the growth of resident memory. Each core case accounts for every event it fed (arrived, skipped by
//   the bus, dropped by the bridge, refused by queue 2), waits while any is still on its way, and shows
//   the counts and the sustained rate (events_per_s: arrived per second of real time) as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/KernelSim/BusBridgePeer.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/Bridge/BusBridge.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Source/Core/Startup/QVFConfigVM.h"
#include "Source/Events/Typed/ObjCPopulator.h"
#include "Source/Morvekd/KernelExtension/GatewayLog.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Tests/Source/Core/Component/TestComponents.h"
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
  TypedEvents::CoreLookups lookups = TypedEvents::GetCoreLookups();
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
    TypedEvents::SetCoreLookups(lookups);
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

// --- the whole core

constexpr std::uint32_t kFileInfoRequest = 0x120000E2;  // "Zero" routes it to the file-information actor
constexpr std::uint32_t kFileInfo = 0x118000E3;         // "Zero" routes it to the bus bridge
constexpr std::uint64_t kCoreBatch = 50'000;            // events per measured pass

std::uint32_t TypeOf(const std::vector<std::uint8_t>& event) {
  return event.size() < 4 ? 0 : event[0] | event[1] << 8 | event[2] << 16 | std::uint32_t{event[3]} << 24;
}

// Counts events of one type as they arrive where a pass ends, and wakes the benchmark's thread at its
// target.
struct Arrivals {
  std::atomic<std::uint32_t> type{0};
  Received seen;

  void Count(std::uint32_t arrived) {
    if (arrived != type.load()) return;
    if (seen.count.fetch_add(1) + 1 == seen.target.load()) {
      std::lock_guard guard(seen.lock);
      seen.reached.notify_all();
    }
  }
  // Waits (real time) until `value` have arrived; false after `timeout`.
  bool WaitFor(std::uint64_t value, std::chrono::milliseconds timeout) {
    std::unique_lock guard(seen.lock);
    seen.target.store(value);
    return seen.reached.wait_for(guard, timeout, [&] { return seen.count.load() >= value; });
  }
};

// What the actors are routed, and what comes back in queue 1.
Arrivals& AtActors() {
  static auto* arrivals = new Arrivals();
  return *arrivals;
}
Arrivals& AtKernel() {
  static auto* arrivals = new Arrivals();
  return *arrivals;
}

// Every actor of the daemon's table: a no-op receiver that counts what it is routed.
class CountingActor : public TestComponents::EveryRole {
 public:
  using EveryRole::EveryRole;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    AtActors().Count(event->GetEventType());
    return STATUS_SUCCESS;
  }
};

std::vector<Com::ClassTableRow> CoreClasses() {
  std::vector<Com::ClassTableRow> table;
  for (Com::ClassTableRow row : Morvekd::DaemonClassTable()) {
    if (row.classId == ClassIds::kSituationalModelUid) {
      row.factory = &ActivatableClass<TestComponents::UidState, 0>::CreateInstance;
    } else if (row.factory == &Com::ClassNotBuilt || row.classId == ClassIds::kCloudCommunication ||
               (row.classId & 0xFF000000) == ClassIds::kCategoryActor) {
      row.factory = &ActivatableClass<CountingActor, 0>::CreateInstance;
    }
    table.push_back(row);
  }
  return table;
}

std::uint64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The core started with "Zero" over the daemon's table, its bridge joined to the simulator, and a
// kernel-side collector counting what comes back in queue 1.
struct CoreRig {
  std::string root;
  std::unique_ptr<Platform::KernelSim::Simulator> simulator;
  std::shared_ptr<Platform::KernelSim::MorvekAgent> agent;
  std::shared_ptr<KernelExtension> gateway;
  std::vector<Com::ClassTableRow> classes = CoreClasses();
  std::shared_ptr<QVFConfigVM> vm;
  std::shared_ptr<BusBridge> bridge;
  std::unique_ptr<Platform::KernelSim::BusBridgeCollector> collector;

  CoreRig() {
    char dir[] = "/tmp/qv-bench-bridge-core-XXXXXX";
    root = ::mkdtemp(dir);
    Platform::SetRootPrefix(root);
    GatewayLog::SetSink([](GatewayLog::Level, std::string_view, const std::string&) {});
    simulator = Platform::KernelSim::Simulator::Start();
    agent = std::make_shared<Platform::KernelSim::MorvekAgent>();
    agent->SetQueueSize(Platform::KernelSim::BusBridgePeer::kToUserspace, kQueueBytes);
    simulator->Publish(Platform::KernelSim::MorvekAgent::kServiceName, agent);
    gateway = KernelExtension::makeInstance();
    BusBridge::useGateway(gateway);
    vm = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(classes));
    if (!vm->startWithTraceLevel(2) || (bridge = busBridge()) == nullptr || !bridge->bridging()) {
      std::fprintf(stderr, "the core or its bridge did not start\n");
      std::abort();
    }
    collector = std::make_unique<Platform::KernelSim::BusBridgeCollector>(
        agent, [](const Platform::KernelSim::Entry& entry) { AtKernel().Count(TypeOf(entry)); });
  }
  ~CoreRig() {
    collector.reset();
    bridge.reset();
    vm->stop();
    vm.reset();
    BusBridge::useGateway(nullptr);
    gateway.reset();
    simulator.reset();
    GatewayLog::SetSink({});
    std::filesystem::remove_all(root);
  }

  // Every event of a pass ends in one of these; what is in none of them is still waiting (in queue 2, the
  // bus, the bridge's memory queue or queue 1).
  struct Tally {
    std::uint64_t arrived = 0;
    std::uint64_t skipped = 0;  // deliveries the process's buses skipped (their supply of entries was out)
    std::uint64_t dropped = 0;  // what the bridge dropped, every cause
    std::uint64_t refused = 0;  // entries the kernel's queue could never hold

    std::uint64_t Accounted() const { return arrived + skipped + dropped + refused; }
    Tally operator-(const Tally& before) const {
      return {arrived - before.arrived, skipped - before.skipped, dropped - before.dropped, refused - before.refused};
    }
    Tally& operator+=(const Tally& more) {
      arrived += more.arrived, skipped += more.skipped, dropped += more.dropped, refused += more.refused;
      return *this;
    }
  };

  std::uint64_t Dropped() const {
    const BusBridge::Drops d = bridge->drops();
    return d.notPackaged + d.queueOverflow + d.neverFits + d.emptyEntries + d.malformed + d.tooLarge + d.unreadable +
           d.noBus;
  }
  Tally Now(const Arrivals& arrivals) const {
    return {arrivals.seen.count.load(), EventBus::EventBus::SkippedDeliveriesOfAllBuses(), Dropped(), 0};
  }

  // Feeds `count` events of `type` into queue 2 at `rate` (0: as fast as the reader takes them) and
  // waits until each has reached `arrivals`, been skipped by the bus or dropped by the bridge, or been
  // refused by queue 2; the simulator's call log is emptied meanwhile (it records every doorbell), so
  // resident memory shows the daemon's side alone. The wait is bounded by progress, not by the machine's
  // speed: it gives up (nullopt, with what is missing on stderr) only once nothing has been accounted for
  // kStall, or after kPassLimit in all.
  std::optional<Tally> Pass(std::uint32_t type, std::uint64_t count, double rate, Arrivals& arrivals) {
    constexpr auto kStall = std::chrono::seconds(30);
    constexpr auto kPassLimit = std::chrono::minutes(10);
    const auto bytes = SyntheticEvents::Make(type, 1).value();
    arrivals.type.store(type);
    const Tally before = Now(arrivals);
    Platform::KernelSim::BusBridgeFeeder feeder(
        agent,
        [&](std::uint64_t index) -> std::optional<Platform::KernelSim::Entry> {
          if (index >= count) return std::nullopt;
          return bytes;
        },
        rate);
    const auto start = std::chrono::steady_clock::now();
    auto lastProgress = start;
    Tally pass{};
    for (;;) {
      // Whatever is not yet accounted for can still arrive: wait for that many more arrivals.
      const std::uint64_t missing = count - std::min(count, pass.Accounted());
      if (missing == 0) break;
      arrivals.WaitFor(before.arrived + pass.arrived + missing, std::chrono::milliseconds(20));
      agent->ClearCalls();
      Tally now = Now(arrivals) - before;
      now.refused = feeder.Refused();
      const auto clock = std::chrono::steady_clock::now();
      if (now.Accounted() != pass.Accounted()) lastProgress = clock;
      pass = now;
      if (clock - lastProgress > kStall || clock - start > kPassLimit) {
        std::fprintf(
            stderr,
            "%llu of %llu arrived, %llu skipped by the bus, %llu dropped by the bridge, %llu refused by "
            "queue 2; %llu still waiting (%llu not yet injected, %zu in the bridge's memory queue); nothing new "
            "for %lld s\n",
            static_cast<unsigned long long>(pass.arrived), static_cast<unsigned long long>(count),
            static_cast<unsigned long long>(pass.skipped), static_cast<unsigned long long>(pass.dropped),
            static_cast<unsigned long long>(pass.refused),
            static_cast<unsigned long long>(count - std::min(count, pass.Accounted())),
            static_cast<unsigned long long>(count - feeder.Injected() - feeder.Refused()), bridge->eventQueueSize(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(clock - lastProgress).count()));
        return std::nullopt;
      }
    }
    agent->ClearCalls();
    return pass;
  }
};

CoreRig& TheCoreRig() {
  static auto* rig = new CoreRig();  // one core for the process; it starts once
  return *rig;
}

// The tally of a case's passes as counters: the events that arrived, were skipped and were dropped per
// pass, and the sustained rate, events arrived per second of the passes' real time.
void ReportTally(benchmark::State& state, const CoreRig::Tally& total) {
  constexpr auto kPerPass = benchmark::Counter::kAvgIterations;
  state.counters["arrived"] = benchmark::Counter(static_cast<double>(total.arrived), kPerPass);
  state.counters["skipped"] = benchmark::Counter(static_cast<double>(total.skipped), kPerPass);
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(total.dropped + total.refused), kPerPass);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(total.arrived), benchmark::Counter::kIsRate);
}

// Passes of `count` events at `rate`; a pass whose events are not all accounted for fails the case. What
// was lost inside the daemon shows in the counters beside what arrived.
void CorePasses(benchmark::State& state, std::uint32_t type, std::uint64_t count, double rate, Arrivals& arrivals) {
  CoreRig& rig = TheCoreRig();
  CoreRig::Tally total{};
  for (auto _ : state) {
    const auto pass = rig.Pass(type, count, rate, arrivals);
    if (!pass) {
      state.SkipWithError("the events were not all accounted for");
      break;
    }
    total += *pass;
  }
  ReportTally(state, total);
}

void CoreKernelToBus(benchmark::State& state) { CorePasses(state, kFileInfoRequest, kCoreBatch, 0, AtActors()); }
BENCHMARK(CoreKernelToBus)->UseRealTime()->Unit(benchmark::kMillisecond);

void CoreRoundTrip(benchmark::State& state) { CorePasses(state, kFileInfo, kCoreBatch, 0, AtKernel()); }
BENCHMARK(CoreRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

// Round trips at a steady rate (the argument, events per second) for 5 seconds per pass, with the growth
// of resident memory.
void CoreRoundTripAtRate(benchmark::State& state) {
  const std::uint64_t residentBefore = ResidentKiB();
  const auto rate = static_cast<double>(state.range(0));
  CorePasses(state, kFileInfo, static_cast<std::uint64_t>(rate * 5), rate, AtKernel());
  state.counters["rss_growth_MiB"] =
      (static_cast<double>(ResidentKiB()) - static_cast<double>(residentBefore)) / 1024.0;
}
BENCHMARK(CoreRoundTripAtRate)->Arg(100'000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Starting and stopping the whole core with the embedded configuration, against its floor in the same
// run: building, committing and activating the same configuration's bus alone, and stopping it.
// Classes that are not built yet are recording stand-ins (the event bus, the configuration manager,
// the error manager and the filter are the real ones).
//
// - core start: QVFConfigVM's start, from nothing to the bus current and its sources started;
// - core stop: from a running, idle core to nothing;
// - bus start / bus stop: the floor, the bus of the same configuration without the services around it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "Source/Core/Configuration/ConfigFormat.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/Sync/Callbacks.h"
#include "Tests/Source/Core/Startup/StandInCore.h"

namespace {

using Clock = std::chrono::steady_clock;
using StartupTest::Seen;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Waits until the configuration-loaded events were delivered and no queue entry holds the bus any
// more, so a stop measures the stop and not the last deliveries.
void WaitUntilIdle() {
  Seen().WaitUntil([](const StartupTest::Record& r) {
    return r.Saw(Events::ConfigurationLoaded::kUserModeEventType, u"Zero") &&
           r.Saw(Events::ConfigurationLoaded::kEventType, u"Zero");
  });
  void* out = nullptr;
  if (!NT_SUCCESS(GetEventBusByContext(nullptr, InterfaceIds::kEventBus, &out))) return;
  auto* bus = static_cast<IEventBus*>(out);
  while (bus->GetRefCountUnsafe() > 2) std::this_thread::yield();
  bus->Release();
}

void ClearSeen() {
  std::lock_guard guard(Seen().lock);
  Seen().events.clear();
}

void BM_CoreStart(benchmark::State& state) {
  for (auto _ : state) {
    ClearSeen();
    auto vm = QVFConfigVM::initWithServices(StartupTest::StandInServices());
    const auto begin = Clock::now();
    const bool started = vm->startWithTraceLevel(2);
    const auto end = Clock::now();
    if (!started) state.SkipWithError("the core did not start");
    state.SetIterationTime(Seconds(begin, end));
    WaitUntilIdle();
    vm->stop();
  }
}
BENCHMARK(BM_CoreStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_CoreStop(benchmark::State& state) {
  for (auto _ : state) {
    ClearSeen();
    auto vm = QVFConfigVM::initWithServices(StartupTest::StandInServices());
    if (!vm->startWithTraceLevel(2)) state.SkipWithError("the core did not start");
    WaitUntilIdle();
    const auto begin = Clock::now();
    vm->stop();
    state.SetIterationTime(Seconds(begin, Clock::now()));
  }
}
BENCHMARK(BM_CoreStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The floor: the same configuration's bus, with the error manager and callbacks it needs already up.
struct BusOnly {
  Error::IErrorManager* errors = nullptr;
  Com::IComponentManager* components = nullptr;
  void* license = nullptr;

  BusOnly() {
    (void)InitializeCallbacks();
    (void)Error::CreateErrorManager(&errors);
    (void)Com::ComponentManager::CreateComponentManager(errors, StartupTest::StandInClasses(), &components, &license);
  }
  ~BusOnly() {
    components->Release();
    Error::CloseErrorManager(errors);
    DestroyCallbacks();
  }

  struct Running {
    ConfigurationManager::LoadedConfig config;
    _COMPONENT_CONFIGURATION_EX ex{};
    void* context = nullptr;
    EventBus::IEventBusPrivate* bus = nullptr;
  };

  bool Start(Running& r) {
    using namespace ConfigurationManager;
    if (!NT_SUCCESS(r.config.Load(EmbeddedConfigZero()))) return false;
    RootRecord root;
    if (!NT_SUCCESS(r.config.Reader().ReadRoot(&root))) return false;
    r.ex = {r.config.Data(), r.config.Size()};
    if (!NT_SUCCESS(components->InitializeComponents(&r.ex, &r.context))) return false;
    void* out = nullptr;
    if (!NT_SUCCESS(components->CreateInstanceWithLicense(license, r.context, ClassIds::kEventBus,
                                                          EventBus::IEventBusPrivate::kInterfaceId, &out))) {
      return false;
    }
    r.bus = static_cast<EventBus::IEventBusPrivate*>(out);
    const NTSTATUS status =
        r.bus->InitializeEventBus(components, license, r.context,
                                  reinterpret_cast<const _EVENTBUS_CONFIGURATION*>(root.record + kRootBusServiceCount),
                                  root.singletonCount, reinterpret_cast<const _CONFIGURABLE*>(root.singletons),
                                  reinterpret_cast<const _EVENT_INFO_MANIFEST*>(root.record + kRootFieldTableWords),
                                  reinterpret_cast<_AGENT_CONFIGURATION*>(const_cast<std::uint8_t*>(r.config.Data())));
    if (!NT_SUCCESS(status)) return false;
    r.bus->NotifyComponents(1);
    r.bus->SetActive();
    return NT_SUCCESS(r.bus->Activate());
  }

  void Stop(Running& r) {
    if (r.bus != nullptr) {
      r.bus->Deactivate();
      r.bus->PrepareToFinalize();
      r.bus->Release();
    }
    if (r.context != nullptr) components->UninitializeComponents(r.context);
    r = {};
  }
};

void BM_BusStart(benchmark::State& state) {
  BusOnly floor;
  for (auto _ : state) {
    BusOnly::Running running;
    const auto begin = Clock::now();
    const bool started = floor.Start(running);
    state.SetIterationTime(Seconds(begin, Clock::now()));
    if (!started) state.SkipWithError("the bus did not start");
    floor.Stop(running);
  }
}
BENCHMARK(BM_BusStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BusStop(benchmark::State& state) {
  BusOnly floor;
  for (auto _ : state) {
    BusOnly::Running running;
    if (!floor.Start(running)) state.SkipWithError("the bus did not start");
    const auto begin = Clock::now();
    floor.Stop(running);
    state.SetIterationTime(Seconds(begin, Clock::now()));
  }
}
BENCHMARK(BM_BusStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

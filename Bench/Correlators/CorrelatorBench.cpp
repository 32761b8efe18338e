// Events per second through the correlator manager's event path (key tuple, instance table step with
// its locks, one add action), on shared and disjoint keys, against a baseline of a std::unordered_map
// guarded by one mutex and keyed by the same bytes.

#include "Source/Engine/Correlators/CorrelatorManager.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Engine/Correlators/ConfigBuilder.h"
#include "Tests/Source/Engine/Correlators/FakeEvent.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

using namespace Correlators;
using namespace CorrelatorsTest;

constexpr _QV_EVENT_TYPE kType = 0x1FFB0001;
constexpr std::uint16_t kUser = 3801;
constexpr std::uint64_t kId = 0x44;
constexpr std::uint32_t kKeysPerThread = 1024;

struct Engine {
  EventsTest::ManifestBus bus;
  std::vector<std::uint8_t> blob;
  CorrelatorManager* manager = nullptr;

  Engine() {
    bus.AddField(kUser, 4);
    bus.AddEventType(kType, {{kUser, 1, 0}});
    SpecModel s;
    s.Id = kId;
    LookupModel lookup;
    lookup.KeyFields = {kUser};
    s.Lookups = {lookup};
    s.Cells = {1, 0, 1, 0};  // every input counts in state 1
    s.ActionLists = {{ActionModel{0, 0, ~0ull, 0, 1}}};
    blob = ConfigBuilder::Build(ConfigModel{7, {s}}).Relocated();
    IComponent* component = nullptr;
    if (!NT_SUCCESS(CorrelatorManagerClass::CreateInstance(nullptr, &component))) std::abort();
    manager = CorrelatorManagerClass::CurrentSingleton();
    if (!NT_SUCCESS(manager->SetConfiguration(blob.data(), blob.size(), nullptr))) std::abort();
  }
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

std::uint32_t KeyFor(const benchmark::State& state, std::uint64_t i, bool disjoint) {
  const auto k = static_cast<std::uint32_t>(i % kKeysPerThread);
  return disjoint ? static_cast<std::uint32_t>(state.thread_index()) * kKeysPerThread + k : 0;
}

void Correlate(benchmark::State& state, bool disjoint) {
  Engine& engine = TheEngine();
  FakeEvent event(kType);
  std::uint32_t user = 0;
  event.Set(kUser, &user);
  _EVENTBUS_CONTEXT context{&engine.bus, nullptr};
  std::uint64_t i = 0;
  for (auto _ : state) {
    user = KeyFor(state, i++, disjoint);
    benchmark::DoNotOptimize(engine.manager->ProcessEvent2(&context, &event, kId << 20));
  }
  state.SetItemsProcessed(state.iterations());
}

std::mutex baselineMutex;
std::unordered_map<std::string, std::uint64_t> baselineMap;

void Baseline(benchmark::State& state, bool disjoint) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint32_t user = KeyFor(state, i++, disjoint);
    // The same bytes the correlator keys by: the tuple of one 4-byte field.
    std::string key(reinterpret_cast<const char*>(&user), sizeof user);
    std::lock_guard<std::mutex> guard(baselineMutex);
    ++baselineMap[key];
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Correlator_SharedKey(benchmark::State& state) { Correlate(state, false); }
void BM_Correlator_DisjointKeys(benchmark::State& state) { Correlate(state, true); }
void BM_MapMutex_SharedKey(benchmark::State& state) { Baseline(state, false); }
void BM_MapMutex_DisjointKeys(benchmark::State& state) { Baseline(state, true); }

BENCHMARK(BM_Correlator_SharedKey)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MapMutex_SharedKey)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Correlator_DisjointKeys)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MapMutex_DisjointKeys)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

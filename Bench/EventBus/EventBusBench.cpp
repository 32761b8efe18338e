// The bus's hot paths against their floors, in the same run:
// - a synchronous throw to one no-op receiver, against a plain virtual call plus a malloc/free pair
//   (what one dispatch at least costs: a call and its context block), apart and in alternating slices;
// - queued throws delivered by the main queue's workers, against a mutex + condition-variable queue
//   handing the same pointers to the same number of threads, from one producer and from several.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Bench/SlicedRatio.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/Filters/DeterministicFilter.h"
#include "Tests/Source/Core/EventBus/TestBlob.h"

namespace {

constexpr std::uint32_t kSyncType = 0x10800301;
constexpr std::uint32_t kQueuedType = 0x10800302;
constexpr std::uint32_t kReceiverClass = 0x04000100;
constexpr std::uint32_t kCountingReceiverClass = 0x04000101;

std::atomic<std::uint64_t> delivered{0};

// The synchronous throw's receiver does nothing, like the floor's callee: a delivery count there would
// put an atomic operation into the throw that the floor does not pay.
class NoOpReceiver : public QVComponent<IEventReceiver2> {
 public:
  explicit NoOpReceiver(void* context) : QVComponent(context) {}
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    benchmark::DoNotOptimize(event);
    return STATUS_SUCCESS;
  }
};

// The queued throws' receiver counts deliveries, so the producer can wait for them; the baseline
// queue's workers count with the same counter.
class CountingReceiver : public QVComponent<IEventReceiver2> {
 public:
  explicit CountingReceiver(void* context) : QVComponent(context) {}
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    benchmark::DoNotOptimize(event);
    delivered.fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
  }
};

// An event that lives for the whole run: each throw hands the bus one added reference.
class BenchEvent final : public QVComponent<IEvent> {
 public:
  explicit BenchEvent(std::uint32_t type) : QVComponent(nullptr), type_(type) {}
  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t) override { return nullptr; }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }

 private:
  std::uint32_t type_;
};

struct Bus {
  std::vector<Com::ClassTableRow> rows{
      {ClassIds::kEventBus, "EventBus::EventBus", &EventBus::EventBus::CreateInstance},
      {ClassIds::kDeterministicFilter, "Filter::DeterministicFilter", &Filter::DeterministicFilter::CreateInstance},
      {kReceiverClass, "NoOpReceiver", &ActivatableClass<NoOpReceiver, 0>::CreateInstance},
      {kCountingReceiverClass, "CountingReceiver", &ActivatableClass<CountingReceiver, 0>::CreateInstance},
  };
  Com::IComponentManager* manager = nullptr;
  void* capability = nullptr;
  void* context = nullptr;
  ConfigurationManager::LoadedConfig config;
  _COMPONENT_CONFIGURATION_EX ex{};
  EventBus::EventBus* bus = nullptr;

  Bus() {
    using namespace BusTest;
    // These measure the queue, not the bound of its supply of entries: room for a whole batch.
    EventBus::SetQueueEntryLimit(1u << 16);
    TestConfig c;
    c.classes = {ClassIds::kEventBus, ClassIds::kDeterministicFilter, kReceiverClass, kCountingReceiverClass};
    c.receivers = {{kReceiverClass, {}, {}}, {kCountingReceiverClass, {}, {}}};
    c.filters = {{ClassIds::kDeterministicFilter, {}, {}}};
    c.slots = {{0, std::nullopt}, {1, std::nullopt}};
    c.programs = {{0, {Op(1, 0)}, {}}, {0, {Op(2, 1)}, {}}};
    c.routes = {{kSyncType, {0}}, {kQueuedType, {1}}};
    if (!NT_SUCCESS(Com::ComponentManager::CreateComponentManager(nullptr, rows, &manager, &capability)) ||
        !NT_SUCCESS(config.Load(BuildBlob(c)))) {
      std::abort();
    }
    ex = {config.Data(), config.Size()};
    ConfigurationManager::RootRecord root;
    (void)config.Reader().ReadRoot(&root);
    IComponent* component = nullptr;
    if (!NT_SUCCESS(manager->InitializeComponents(&ex, &context)) ||
        !NT_SUCCESS(EventBus::EventBus::CreateInstance(context, &component))) {
      std::abort();
    }
    void* out = nullptr;
    (void)component->QueryInterface(IEventBus::kInterfaceId, &out);
    component->Release();
    bus = static_cast<EventBus::EventBus*>(static_cast<IEventBus*>(out));
    if (!NT_SUCCESS(bus->InitializeEventBus(
            manager, capability, context, reinterpret_cast<const _EVENTBUS_CONFIGURATION*>(root.record + 32), 0,
            nullptr, reinterpret_cast<const _EVENT_INFO_MANIFEST*>(root.record + 110),
            reinterpret_cast<_AGENT_CONFIGURATION*>(const_cast<std::uint8_t*>(config.Data()))))) {
      std::abort();
    }
  }
  ~Bus() {
    bus->Finalize();
    static_cast<IEventBus*>(bus)->Release();
    manager->UninitializeComponents(context);
    manager->Release();
  }
};

void BM_SyncThrowToOneReceiver(benchmark::State& state) {
  Bus b;
  BenchEvent* event = new BenchEvent(kSyncType);
  for (auto _ : state) {
    event->AddRef();
    b.bus->QVThrow(event);
  }
  state.SetItemsProcessed(state.iterations());
  event->Release();
}
BENCHMARK(BM_SyncThrowToOneReceiver);

struct Callee {
  virtual ~Callee() = default;
  virtual void Call(void* p) = 0;
};
struct NoOpCallee final : Callee {
  void Call(void* p) override { benchmark::DoNotOptimize(p); }
};

void BM_FloorVirtualCallAndMallocFree(benchmark::State& state) {
  NoOpCallee concrete;
  Callee* callee = &concrete;
  benchmark::DoNotOptimize(callee);
  for (auto _ : state) {
    void* block = std::malloc(256);
    benchmark::DoNotOptimize(block);
    callee->Call(block);
    std::free(block);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorVirtualCallAndMallocFree);

// The same floor with the two atomic operations every throw of the benchmark carries: the reference it
// hands the bus and the bus's release of it (the benchmark keeps the event, so that release is never
// the last). What the throw costs above this is the bus's own.
void BM_FloorWithTheBenchmarksAtomics(benchmark::State& state) {
  NoOpCallee concrete;
  Callee* callee = &concrete;
  benchmark::DoNotOptimize(callee);
  std::atomic<std::uint32_t> references{1};
  for (auto _ : state) {
    references.fetch_add(1, std::memory_order_relaxed);
    void* block = std::malloc(256);
    benchmark::DoNotOptimize(block);
    callee->Call(block);
    std::free(block);
    references.fetch_sub(1, std::memory_order_acq_rel);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorWithTheBenchmarksAtomics);

// The throw and its floor in alternating slices of one run (see SlicedRatio.h).
void BM_SyncThrowOverFloorInSlices(benchmark::State& state) {
  Bus b;
  BenchEvent* event = new BenchEvent(kSyncType);
  NoOpCallee concrete;
  Callee* callee = &concrete;
  benchmark::DoNotOptimize(callee);
  TimeInSlices(
      state,
      [&] {
        event->AddRef();
        b.bus->QVThrow(event);
      },
      [&] {
        void* block = std::malloc(256);
        benchmark::DoNotOptimize(block);
        callee->Call(block);
        std::free(block);
      },
      "throw_ns", "floor_ns");
  event->Release();
}
BENCHMARK(BM_SyncThrowOverFloorInSlices);

constexpr int kBatch = 20000;

void BM_QueuedThrowThroughput(benchmark::State& state) {
  Bus b;
  BenchEvent* event = new BenchEvent(kQueuedType);
  for (auto _ : state) {
    const std::uint64_t target = delivered.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      event->AddRef();
      b.bus->QVThrow(event);
    }
    while (delivered.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["workers"] = b.bus->MainQueueThreads();
  event->Release();
}
BENCHMARK(BM_QueuedThrowThroughput)->UseRealTime();

// The baseline queue: a deque of pointers under one mutex, a condition variable per push.
class MutexQueue {
 public:
  explicit MutexQueue(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~MutexQueue() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
  }
  void Push(IEvent* event) {
    {
      std::lock_guard<std::mutex> g(lock_);
      items_.push_back(event);
    }
    ready_.notify_one();
  }

 private:
  void Work() {
    NoOpCallee callee;
    Callee* c = &callee;
    for (;;) {
      IEvent* event;
      {
        std::unique_lock<std::mutex> g(lock_);
        ready_.wait(g, [&] { return stop_ || !items_.empty(); });
        if (items_.empty()) return;
        event = items_.front();
        items_.pop_front();
      }
      c->Call(event);
      event->Release();
      delivered.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<IEvent*> items_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void BM_BaselineMutexQueueThroughput(benchmark::State& state) {
  MutexQueue queue(EventBus::MainQueueWorkerCount(static_cast<long>(std::thread::hardware_concurrency())));
  BenchEvent* event = new BenchEvent(kQueuedType);
  for (auto _ : state) {
    const std::uint64_t target = delivered.load() + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      event->AddRef();
      queue.Push(event);
    }
    while (delivered.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  event->Release();
}
BENCHMARK(BM_BaselineMutexQueueThroughput)->UseRealTime();

// Several producers throwing at once, each its share of the batch: `push` hands one event over.
constexpr int kProducers = 4;

template <typename PushFn>
void ProduceFromSeveralThreads(IEvent* event, PushFn push) {
  const std::uint64_t target = delivered.load() + kBatch;
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kBatch / kProducers; ++i) {
        event->AddRef();
        push(event);
      }
    });
  }
  for (auto& t : producers) t.join();
  while (delivered.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

void BM_QueuedThrowManyProducers(benchmark::State& state) {
  Bus b;
  BenchEvent* event = new BenchEvent(kQueuedType);
  for (auto _ : state) ProduceFromSeveralThreads(event, [&](IEvent* e) { b.bus->QVThrow(e); });
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["workers"] = b.bus->MainQueueThreads();
  event->Release();
}
BENCHMARK(BM_QueuedThrowManyProducers)->UseRealTime();

void BM_BaselineMutexQueueManyProducers(benchmark::State& state) {
  MutexQueue queue(EventBus::MainQueueWorkerCount(static_cast<long>(std::thread::hardware_concurrency())));
  BenchEvent* event = new BenchEvent(kQueuedType);
  for (auto _ : state) ProduceFromSeveralThreads(event, [&](IEvent* e) { queue.Push(e); });
  state.SetItemsProcessed(state.iterations() * kBatch);
  event->Release();
}
BENCHMARK(BM_BaselineMutexQueueManyProducers)->UseRealTime();

}  // namespace

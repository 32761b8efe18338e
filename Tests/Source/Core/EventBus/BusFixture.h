#pragma once
// Test components that record what the bus does to them, a counting test event, and a fixture that
// builds a bus from a test blob through the component manager.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Tests/Source/Core/EventBus/TestBlob.h"

namespace BusTest {

// A core event that counts the live instances and the Marshal calls.
class TestEvent final : public QVComponent<IEvent> {
 public:
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> marshals{0};
  static inline std::atomic<bool> failMarshal{false};

  explicit TestEvent(std::uint32_t type, int tag = 0) : QVComponent(nullptr), type_(type), tag_(tag) { ++live; }
  ~TestEvent() override { --live; }
  static IEvent* Make(std::uint32_t type, int tag = 0) { return new TestEvent(type, tag); }
  static int TagOf(IEvent* e) {
    auto* t = dynamic_cast<TestEvent*>(e);
    return t != nullptr ? t->tag_ : 0;
  }

  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t) override { return nullptr; }
  NTSTATUS Marshal() override {
    ++marshals;
    return failMarshal ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  }
  bool IsSyntheticEvent() override { return false; }

 private:
  std::uint32_t type_;
  int tag_;
};

// What the test components saw, and how they behave.
struct Probe {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> log;
  std::function<void(int receiver, _EVENTBUS_CONTEXT*, IEvent*, std::uint64_t)> onDeliver;
  std::function<void(int filter, _EVENTBUS_CONTEXT*, IEvent*)> onFilter;
  bool filterAnswer[4] = {true, true, true, true};
  std::atomic<int> filterCalls[4] = {};
  NTSTATUS startStatus[4] = {};
  std::atomic<int> starts[4] = {}, stops[4] = {};
  std::atomic<int> prepares{0}, commits{0}, cancels{0}, contexts{0}, plainConfigs{0}, interfaces{0};
  std::atomic<int> receiversAlive{0};
  std::atomic<int> aliveOf[4] = {};  // instances of Receiver2<N>

  void Add(std::string entry) {
    std::lock_guard<std::mutex> guard(lock);
    log.push_back(std::move(entry));
    changed.notify_all();
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> guard(lock);
    return log;
  }
  // Waits until the log holds `n` entries (queued deliveries run on workers).
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return log.size() >= n; });
    return log;
  }
};

inline Probe* probe = nullptr;

inline std::string Entry(int receiver, IEvent* event, std::uint64_t parameter = 0) {
  std::string s = "R" + std::to_string(receiver) + ":" + std::to_string(TestEvent::TagOf(event));
  if (parameter != 0) s += "/" + std::to_string(parameter);
  return s;
}

template <int N>
class Receiver2 : public QVComponent<IEventReceiver2> {
 public:
  explicit Receiver2(void* context) : QVComponent(context) {
    ++probe->receiversAlive;
    ++probe->aliveOf[N];
  }
  ~Receiver2() override {
    --probe->receiversAlive;
    --probe->aliveOf[N];
  }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t parameter) override {
    probe->Add(Entry(N, event, parameter));
    if (probe->onDeliver) probe->onDeliver(N, context, event, parameter);
    return STATUS_SUCCESS;
  }
};

// Offers only the older receiver interface: gets the low 32 bits of the parameter.
class Receiver1 : public QVComponent<IEventReceiver> {
 public:
  explicit Receiver1(void* context) : QVComponent(context) { ++probe->receiversAlive; }
  ~Receiver1() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent* event, std::uint32_t parameter) override {
    probe->Add(Entry(9, event, parameter));
    return STATUS_SUCCESS;
  }
};

// Receives configuration the two-phase way and the configuration context.
class TwoPhaseReceiver : public QVComponent<IEventReceiver2, IConfigurable2, IConfigContextReceiver> {
 public:
  explicit TwoPhaseReceiver(void* context) : QVComponent(context) { ++probe->receiversAlive; }
  ~TwoPhaseReceiver() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) override { return STATUS_SUCCESS; }
  NTSTATUS PrepareSetConfiguration(const std::uint8_t*, std::uint64_t, void*, IEventBus*) override {
    ++probe->prepares;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override {
    ++probe->commits;
    return STATUS_SUCCESS;
  }
  void CancelSetConfiguration() override { ++probe->cancels; }
  void SetConfigContext(void*) override { ++probe->contexts; }
};

// Takes its configuration at once and the interfaces of the bus services it names.
class PlainConfigReceiver : public QVComponent<IEventReceiver2, IConfigurable, IInterfaceReceiver> {
 public:
  explicit PlainConfigReceiver(void* context) : QVComponent(context) { ++probe->receiversAlive; }
  ~PlainConfigReceiver() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) override { return STATUS_SUCCESS; }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t) override {
    ++probe->plainConfigs;
    return STATUS_SUCCESS;
  }
  NTSTATUS ReceiveInterface(std::uint32_t, std::uint32_t, void* interface) override {
    if (interface != nullptr) ++probe->interfaces;
    return STATUS_SUCCESS;
  }
};

// A receiver that cannot take configuration data.
class Unconfigurable : public QVComponent<IEventReceiver2> {
 public:
  explicit Unconfigurable(void* context) : QVComponent(context) { ++probe->receiversAlive; }
  ~Unconfigurable() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) override { return STATUS_SUCCESS; }
};

template <int N>
class TestFilter : public QVComponent<IFilter> {
 public:
  explicit TestFilter(void* context) : QVComponent(context) {}
  bool EvaluateFilter(_EVENTBUS_CONTEXT* context, IEvent* event) override {
    ++probe->filterCalls[N];
    if (probe->onFilter) probe->onFilter(N, context, event);
    return probe->filterAnswer[N];
  }
};

template <int N>
class TestSource : public QVComponent<EventSource::IEventSource> {
 public:
  explicit TestSource(void* context) : QVComponent(context) { ++probe->receiversAlive; }
  ~TestSource() override { --probe->receiversAlive; }
  NTSTATUS Start() override {
    ++probe->starts[N];
    return probe->startStatus[N];
  }
  NTSTATUS Stop() override {
    ++probe->stops[N];
    return STATUS_SUCCESS;
  }
};

// Class ids of the test components.
inline constexpr std::uint32_t kR0 = 0x04000100, kR1 = 0x04000101, kR2 = 0x04000102, kR3 = 0x04000103;
inline constexpr std::uint32_t kROld = 0x04000109, kRTwoPhase = 0x04000110, kRPlain = 0x04000111;
inline constexpr std::uint32_t kRUnconfigurable = 0x04000112;
inline constexpr std::uint32_t kF0 = 0x02000100, kF1 = 0x02000101, kF2 = 0x02000102;
inline constexpr std::uint32_t kS0 = 0x01000100, kS1 = 0x01000101, kS2 = 0x01000102;
inline constexpr std::uint32_t kService = 0x00000120;

inline std::vector<Com::ClassTableRow> TestClasses() {
  return {
      {ClassIds::kEventBus, "EventBus::EventBus", &EventBus::EventBus::CreateInstance},
      {kR0, "R0", &ActivatableClass<Receiver2<0>, 0>::CreateInstance},
      {kR1, "R1", &ActivatableClass<Receiver2<1>, 0>::CreateInstance},
      {kR2, "R2", &ActivatableClass<Receiver2<2>, 0>::CreateInstance},
      {kR3, "R3", &ActivatableClass<Receiver2<3>, 0>::CreateInstance},
      {kROld, "ROld", &ActivatableClass<Receiver1, 0>::CreateInstance},
      {kRTwoPhase, "RTwoPhase", &ActivatableClass<TwoPhaseReceiver, 0>::CreateInstance},
      {kRPlain, "RPlain", &ActivatableClass<PlainConfigReceiver, 0>::CreateInstance},
      {kRUnconfigurable, "RUnconfigurable", &ActivatableClass<Unconfigurable, 0>::CreateInstance},
      {kF0, "F0", &ActivatableClass<TestFilter<0>, 0>::CreateInstance},
      {kF1, "F1", &ActivatableClass<TestFilter<1>, 0>::CreateInstance},
      {kF2, "F2", &ActivatableClass<TestFilter<2>, 0>::CreateInstance},
      {kS0, "S0", &ActivatableClass<TestSource<0>, 0>::CreateInstance},
      {kS1, "S1", &ActivatableClass<TestSource<1>, 0>::CreateInstance},
      {kS2, "S2", &ActivatableClass<TestSource<2>, 0>::CreateInstance},
      {kService, "Service", &ActivatableClass<TwoPhaseReceiver, 0>::CreateInstance},
  };
}

inline std::vector<std::uint32_t> AllTestClassIds() {
  std::vector<std::uint32_t> ids;
  for (const auto& row : TestClasses()) ids.push_back(row.classId);
  return ids;
}

// Holds a receiver until the test opens it, and tells the test when the receiver is held.
class DeliveryGate {
 public:
  void Hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void WaitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Holds the next receivers again (once every receiver it held has left).
  void Close() {
    std::lock_guard guard(mutex_);
    open_ = held_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, open_ = false;
};

// The bound of the supply of queue entries of the buses built while it lives.
class ScopedQueueEntryLimit {
 public:
  explicit ScopedQueueEntryLimit(std::uint32_t limit) { EventBus::SetQueueEntryLimit(limit); }
  ~ScopedQueueEntryLimit() { EventBus::SetQueueEntryLimit(0); }
  ScopedQueueEntryLimit(const ScopedQueueEntryLimit&) = delete;
  ScopedQueueEntryLimit& operator=(const ScopedQueueEntryLimit&) = delete;
};

// Builds and owns a bus over a test configuration.
class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = &probe_;
    TestEvent::live = 0;
    TestEvent::marshals = 0;
    TestEvent::failMarshal = false;
    rows_ = Classes();
    ASSERT_EQ(Com::ComponentManager::CreateComponentManager(nullptr, rows_, &manager_, &capability_), STATUS_SUCCESS);
  }

  void TearDown() override {
    DestroyBus();
    if (context_ != nullptr) manager_->UninitializeComponents(context_);
    if (manager_ != nullptr) manager_->Release();
    EXPECT_EQ(TestEvent::live.load(), 0) << "an event reference was leaked or released twice";
    EXPECT_EQ(probe_.receiversAlive.load(), 0) << "a component reference was leaked";
    probe = nullptr;
  }

  virtual std::vector<Com::ClassTableRow> Classes() { return TestClasses(); }

  // Loads the blob, registers its classes and initialises a bus from it.
  // `change` may alter the relocated blob (through its root record) before the bus reads it, to hand
  // the bus what validation would have refused.
  NTSTATUS Build(const std::vector<std::uint8_t>& blob, std::function<void(std::uint8_t* root)> change = {},
                 bool withManifest = true) {
    NTSTATUS status = config_.Load(blob);
    if (!NT_SUCCESS(status)) return status;
    ConfigurationManager::ConfigReader reader = config_.Reader();
    EXPECT_EQ(reader.ReadRoot(&root_), STATUS_SUCCESS);
    if (change) {
      change(const_cast<std::uint8_t*>(root_.record));
      EXPECT_EQ(reader.ReadRoot(&root_), STATUS_SUCCESS);
    }
    ex_ = {config_.Data(), config_.Size()};
    if (!NT_SUCCESS(status = manager_->InitializeComponents(&ex_, &context_))) return status;
    IComponent* component = nullptr;
    if (!NT_SUCCESS(status = EventBus::EventBus::CreateInstance(context_, &component))) return status;
    void* out = nullptr;
    EXPECT_EQ(component->QueryInterface(IEventBus::kInterfaceId, &out), STATUS_SUCCESS);
    component->Release();
    busInterface_ = static_cast<IEventBus*>(out);
    bus_ = static_cast<EventBus::EventBus*>(busInterface_);
    return bus_->InitializeEventBus(
        manager_, capability_, context_, reinterpret_cast<const _EVENTBUS_CONFIGURATION*>(root_.record + 32),
        root_.singletonCount, reinterpret_cast<const _CONFIGURABLE*>(root_.singletons),
        withManifest ? reinterpret_cast<const _EVENT_INFO_MANIFEST*>(root_.record + 110) : nullptr,
        reinterpret_cast<_AGENT_CONFIGURATION*>(const_cast<std::uint8_t*>(config_.Data())));
  }
  NTSTATUS Build(const TestConfig& config) { return Build(BuildBlob(config)); }

  void DestroyBus() {
    if (bus_ == nullptr) return;
    bus_->PrepareToFinalize();
    bus_->Finalize();
    busInterface_->Release();
    bus_ = nullptr;
    busInterface_ = nullptr;
  }

  Probe probe_;
  std::vector<Com::ClassTableRow> rows_;
  Com::IComponentManager* manager_ = nullptr;
  void* capability_ = nullptr;
  void* context_ = nullptr;
  ConfigurationManager::LoadedConfig config_;
  ConfigurationManager::RootRecord root_{};
  _COMPONENT_CONFIGURATION_EX ex_{};
  EventBus::EventBus* bus_ = nullptr;
  IEventBus* busInterface_ = nullptr;
};

// A configuration with `receivers` recording receivers (R0..), one target per receiver (target k
// names receiver k), filter F0 and the given programs and routes.
inline TestConfig Simple(int receivers, std::vector<Program> programs, std::vector<Route> routes) {
  TestConfig c;
  c.classes = AllTestClassIds();
  const std::uint32_t ids[] = {kR0, kR1, kR2, kR3};
  for (int i = 0; i < receivers; ++i) {
    c.receivers.push_back({ids[i], {}, {}});
    c.slots.push_back({static_cast<std::uint16_t>(i), std::nullopt});
  }
  c.filters.push_back({kF0, {}, {}});
  c.programs = std::move(programs);
  c.routes = std::move(routes);
  return c;
}

}  // namespace BusTest

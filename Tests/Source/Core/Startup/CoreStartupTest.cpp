// Starting and stopping the whole core with the embedded configuration, failures at each start step,
// the bus look-up, the wait for bus holders at stop, and the loader thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/UnifiedLog/UnifiedLog.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/EventBus/EventBus.h"
#include "Source/Core/Events/BusInitialization.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Sync/Callbacks.h"
#include "Source/Core/Tracing/Trace.h"
#include "Tests/Source/Core/Startup/StandInCore.h"
#include "Tests/Source/Core/TestDeadline.h"

namespace {

using namespace StartupTest;
using Events::ConfigurationLoaded;

constexpr std::uint32_t kBus = InterfaceIds::kEventBus;

void NoCallback(std::uint32_t, void*, void*, QV_RUNDOWN_REF*) {}

// True when the named-callback registry exists (a registration can be made).
bool CallbacksUp() {
  _QV_CALLBACK* registration = nullptr;
  if (!NT_SUCCESS(RegisterCallback(99, &NoCallback, nullptr, &registration))) return false;
  UnregisterCallback(registration);
  return true;
}

IEventBus* CurrentBus(NTSTATUS* status = nullptr) {
  void* out = nullptr;
  const NTSTATUS result = GetEventBusByContext(nullptr, kBus, &out);
  if (status != nullptr) *status = result;
  return static_cast<IEventBus*>(out);
}

// The process's configuration manager, with one reference.
ConfigurationManager::ConfigurationManager* Manager() {
  IComponent* component = nullptr;
  if (!NT_SUCCESS(ConfigurationManager::ConfigurationManager::CreateInstance(nullptr, &component))) return nullptr;
  return static_cast<ConfigurationManager::ConfigurationManager*>(
      static_cast<ConfigurationManager::IConfigurationManager*>(component));
}

// What of the core is up, as the process sees it.
struct Running {
  bool callbacks, errors, quarantine, components, hardware, bus;
  bool operator==(const Running&) const = default;
};

Running WhatRuns() {
  IEventBus* bus = CurrentBus();
  if (bus != nullptr) bus->Release();
  return {CallbacksUp(),
          Error::ErrorManager::GetErrorManager(Error::IErrorManager::kInterfaceId) != nullptr,
          g_QuarantineGlobals.load() != nullptr,
          Com::ComponentManager::Published() != nullptr,
          HardwareInfo::HardwareInfoManager::Instance() != nullptr,
          bus != nullptr};
}

constexpr Running kNothing{false, false, false, false, false, false};

class CoreStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    previousLevel_ = g_TraceLevel.load();
    ASSERT_EQ(WhatRuns(), kNothing) << "a core is left over from an earlier test";
    std::lock_guard guard(Seen().lock);
    Seen().events.clear();
  }
  void TearDown() override {
    if (vm_) vm_->stop();
    vm_.reset();
    EXPECT_EQ(WhatRuns(), kNothing);
    EXPECT_EQ(Seen().Alive(), 0) << "a component of a bus was leaked";
    g_TraceLevel.store(previousLevel_);
  }

  std::shared_ptr<QVFConfigVM> vm_;
  std::uint32_t previousLevel_ = 0;
};

TEST_F(CoreStartup, StartsTheEmbeddedConfigurationAndStopsCleanly) {
  vm_ = QVFConfigVM::initWithServices(StandInServices());
  ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
  EXPECT_EQ(g_TraceLevel.load(), kQvTraceLevelError);
  EXPECT_EQ(WhatRuns(), (Running{true, true, true, true, true, true}));
  EXPECT_TRUE(vm_->callbacksInitialized());
  EXPECT_NE(vm_->license(), nullptr);
  EXPECT_EQ(vm_->hardwareInfoManager(), HardwareInfo::HardwareInfoManager::Instance());

  // Both configuration-loaded events reach their receivers, named after the embedded configuration.
  Seen().WaitUntil([](const Record& r) {
    return r.Saw(ConfigurationLoaded::kEventType, u"Zero") && r.Saw(ConfigurationLoaded::kUserModeEventType, u"Zero");
  });

  // The current bus, and the same bus through its configuration context and through the component
  // manager's look-up; any other context has none.
  IEventBus* bus = CurrentBus();
  ASSERT_NE(bus, nullptr);
  void* context = bus->GetConfigurationContext();
  ASSERT_NE(context, nullptr);
  void* byContext = nullptr;
  ASSERT_EQ(Com::ComponentManager::GetEventBusByContext(context, kBus, &byContext), STATUS_SUCCESS);
  EXPECT_EQ(byContext, bus);
  static_cast<IEventBus*>(byContext)->Release();
  void* other = &byContext;
  EXPECT_EQ(GetEventBusByContext(other, kBus, &other), STATUS_QV_NO_EVENT_BUS);
  EXPECT_EQ(other, nullptr);
  void* unsupported = nullptr;
  EXPECT_EQ(GetEventBusByContext(nullptr, InterfaceIds::kWorkQueue, &unsupported), STATUS_NOT_SUPPORTED);

  // The configuration manager through its class: interfaces 1000, 1007 and 1014, nothing else.
  void* manager = nullptr;
  ASSERT_EQ(Com::CreateClassInstance(context, ClassIds::kConfigurationManager,
                                     ConfigurationManager::IConfigurationManager::kInterfaceId, &manager),
            STATUS_SUCCESS);
  auto* configuration = static_cast<ConfigurationManager::IConfigurationManager*>(manager);
  void* phase = nullptr;
  EXPECT_EQ(configuration->QueryInterface(InterfaceIds::kPhaseNotification, &phase), STATUS_SUCCESS);
  static_cast<IComponent*>(phase)->Release();
  void* none = &phase;
  EXPECT_EQ(configuration->QueryInterface(kBus, &none), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(none, nullptr);
  configuration->Release();
  EXPECT_EQ(ConfigurationManager::SetConfigurationString(nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(ConfigurationManager::GetConfigurationString(nullptr, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  bus->Release();

  // A second start, by this object or another, is refused and leaves the running core alone.
  EXPECT_FALSE(vm_->startWithTraceLevel(kQvTraceLevelError));
  auto second = QVFConfigVM::initWithServices(StandInServices());
  EXPECT_FALSE(second->startWithTraceLevel(kQvTraceLevelDebug));
  second.reset();
  EXPECT_EQ(WhatRuns(), (Running{true, true, true, true, true, true}));
  EXPECT_EQ(g_TraceLevel.load(), kQvTraceLevelError);

  vm_->stop();
  EXPECT_EQ(WhatRuns(), kNothing);
  EXPECT_EQ(vm_->componentManager(), nullptr);
  EXPECT_EQ(vm_->errorManager(), nullptr);
  EXPECT_EQ(vm_->hardwareInfoManager(), nullptr);
  EXPECT_FALSE(vm_->callbacksInitialized());
  void* after = nullptr;
  EXPECT_EQ(GetEventBusByContext(context, kBus, &after), STATUS_QV_NO_EVENT_BUS);

  // Stopped, the core starts again.
  ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
  EXPECT_EQ(WhatRuns(), (Running{true, true, true, true, true, true}));
}

NTSTATUS Fail() { return STATUS_INSUFFICIENT_RESOURCES; }
NTSTATUS FailErrors(Error::IErrorManager**) { return STATUS_INSUFFICIENT_RESOURCES; }
NTSTATUS FailComponents(Error::IErrorManager*, std::span<const Com::ClassTableRow>, Com::IComponentManager**, void**) {
  return STATUS_ADDRESS_ALREADY_EXISTS;
}
NTSTATUS FailHardware(HardwareInfo::HardwareInfoManager**) { return STATUS_UNSUCCESSFUL; }

// The stand-in classes with another factory for the event bus.
template <Com::ClassFactory BusFactory>
std::span<const Com::ClassTableRow> ClassesWithBus() {
  static const std::vector<Com::ClassTableRow> rows = [] {
    std::vector<Com::ClassTableRow> table(StandInClasses().begin(), StandInClasses().end());
    for (Com::ClassTableRow& row : table) {
      if (row.classId == ClassIds::kEventBus) row.factory = BusFactory;
    }
    return table;
  }();
  return rows;
}

struct StepFailure {
  const char* step;
  void (*inject)(QVFConfigVM::Services&);
  Running left;  // what runs after the failed start
};

TEST_F(CoreStartup, AFailedStepLeavesTheEarlierOnesUntilStop) {
  const StepFailure cases[] = {
      {"callbacks", [](QVFConfigVM::Services& s) { s.initializeCallbacks = &Fail; }, kNothing},
      {"error manager",
       [](QVFConfigVM::Services& s) { s.createErrorManager = &FailErrors; },
       {true, false, false, false, false, false}},
      {"quarantine store",
       [](QVFConfigVM::Services& s) { s.quarantineInitialize = &Fail; },
       {true, true, false, false, false, false}},
      {"component manager",
       [](QVFConfigVM::Services& s) { s.createComponentManager = &FailComponents; },
       {true, true, true, false, false, false}},
      {"hardware information",
       [](QVFConfigVM::Services& s) { s.createHardwareInfoManager = &FailHardware; },
       {true, true, true, true, false, false}},
      // Without a bus class the configuration manager cannot build one.
      {"configuration manager",
       [](QVFConfigVM::Services& s) { s.classes = ClassesWithBus<&Com::ClassNotBuilt>(); },
       {true, true, true, true, true, false}},
  };
  for (const StepFailure& failure : cases) {
    SCOPED_TRACE(failure.step);
    QVFConfigVM::Services services = StandInServices();
    failure.inject(services);
    vm_ = QVFConfigVM::initWithServices(services);
    EXPECT_FALSE(vm_->startWithTraceLevel(kQvTraceLevelError));
    EXPECT_EQ(WhatRuns(), failure.left);
    EXPECT_FALSE(vm_->startWithTraceLevel(kQvTraceLevelError)) << "a partly started core must be stopped first";
    if (failure.left.hardware) {
      // The failed load is in the error log, in its own words.
      auto* errors = static_cast<Error::ErrorManager*>(vm_->errorManager());
      EXPECT_EQ(errors->RepeatCount(kQvTraceLevelError, ConfigurationManager::kConfigurationManagerComponent,
                                    "Initilize Configuration failed. c0000002"),
                0);
      EXPECT_EQ(errors->RepeatCount(kQvTraceLevelError, ConfigurationManager::kConfigurationManagerComponent,
                                    "Error loading config  1: c0000002"),
                0);
    }
    vm_->stop();
    EXPECT_EQ(WhatRuns(), kNothing);
    vm_.reset();
  }
}

TEST_F(CoreStartup, LookUpWithoutAConfigurationFindsNoBus) {
  void* out = &out;
  EXPECT_EQ(GetEventBusByContext(nullptr, kBus, &out), STATUS_QV_NO_EVENT_BUS);
  EXPECT_EQ(out, nullptr);
  IComponent* manager = nullptr;
  EXPECT_EQ(ConfigurationManager::ConfigurationManager::CreateInstance(nullptr, &manager), STATUS_UNSUCCESSFUL);
  ConfigurationManager::Finalize();  // nothing to do
}

TEST(ConfigurationManagerEmbedded, ReadsARelocatedCopyOfTheOnlyEmbeddedConfiguration) {
  namespace Cm = ::ConfigurationManager;
  const auto zero = Cm::EmbeddedConfigZero();
  const std::vector<std::uint8_t> before(zero.begin(), zero.end());
  std::uint8_t* first = nullptr;
  std::uint8_t* second = nullptr;
  ASSERT_EQ(Cm::ConfigurationManager::ReadEmbeddedConfig(Cm::kEmbeddedConfigIndex, &first), STATUS_SUCCESS);
  ASSERT_EQ(Cm::ConfigurationManager::ReadEmbeddedConfig(Cm::kEmbeddedConfigIndex, &second), STATUS_SUCCESS);
  EXPECT_NE(first, second);
  EXPECT_NE(std::memcmp(first, zero.data(), zero.size()), 0) << "the copy's links are relocated";
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), before.begin())) << "the embedded bytes changed";
  Cm::FreeConfigBlob(first);
  Cm::FreeConfigBlob(second);

  std::uint8_t placeholder = 0;
  std::uint8_t* none = &placeholder;
  EXPECT_EQ(Cm::ConfigurationManager::ReadEmbeddedConfig(2, &none), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
}

// Polls a condition that other threads make true, for at most 20 seconds.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The trace lines of the stop's wait for bus holders seen so far.
int WaitRounds(const Platform::UnifiedLog::Capture& capture) {
  int rounds = 0;
  for (const auto& entry : capture.Entries()) {
    if (entry.text.find("FinalizeBus: event bus of slot 0 still has 1 other references") != std::string::npos) {
      ++rounds;
    }
  }
  return rounds;
}

// A holder that took its reference before the stop keeps the stop waiting, a traced round each second,
// for as long as it holds it; its release ends the wait at once, without waiting out the second (the
// clock is not moved after it).
TEST_F(CoreStartup, StopWaitsForTheLastHolderOfTheBus) {
  TestDeadline deadline("stop after the last holder let go", std::chrono::seconds(30));
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  Platform::UnifiedLog::Capture capture;
  vm_ = QVFConfigVM::initWithServices(StandInServices());
  ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
  Seen().WaitUntil([](const Record& r) { return r.Saw(ConfigurationLoaded::kUserModeEventType, u"Zero"); });
  ASSERT_EQ(clock.ParkedWaiters(), 0u) << "only the stop may wait on the clock here";

  IEventBus* held = CurrentBus();
  ASSERT_NE(held, nullptr);
  // The deliveries of the configuration-loaded events hold the bus until their workers let it go:
  // wait for them, so that the stop sees exactly this test's reference beside the slot's.
  ASSERT_TRUE(Eventually([&] { return held->GetRefCountUnsafe() == 2; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    vm_->stop();
    stopped = true;
  });

  // Each second the stop looks again, and says so, while the reference is held.
  clock.WaitForWaiters(1);
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(WaitRounds(capture), 1);
  EXPECT_TRUE(held->IsBusStopping());
  clock.Advance(Platform::kTicksPerSecond);
  clock.WaitForWaiters(1);
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(WaitRounds(capture), 2);

  held->Release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(WaitRounds(capture), 2);
}

// Whoever still holds the configuration manager after the stop can still call it: the manager keeps
// its own reference on the error manager it logs to, which the stop has closed.
TEST_F(CoreStartup, AManagerHeldPastTheStopStillLogsSafely) {
  vm_ = QVFConfigVM::initWithServices(StandInServices());
  ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
  ConfigurationManager::ConfigurationManager* manager = Manager();
  ASSERT_NE(manager, nullptr);
  vm_->stop();
  EXPECT_EQ(WhatRuns(), kNothing);
  // Refused (the manager is finalized), and logged through the closed error manager.
  EXPECT_EQ(manager->LoadConfigurationFromFile(nullptr), STATUS_UNSUCCESSFUL);
  manager->Release();
}

TEST_F(CoreStartup, TheLoaderReplacesTheCurrentConfiguration) {
  vm_ = QVFConfigVM::initWithServices(StandInServices());
  ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
  IEventBus* first = CurrentBus();
  ASSERT_NE(first, nullptr);
  void* firstContext = first->GetConfigurationContext();
  first->Release();

  ConfigurationManager::ConfigurationManager* manager = Manager();
  ASSERT_NE(manager, nullptr);
  char16_t pathText[] = u"/Library/QV/next.cfg";
  UNICODE_STRING path{40, 42, pathText};
  ASSERT_EQ(manager->LoadConfigurationFromFile(&path), STATUS_SUCCESS);

  // The embedded configuration again, announced under the path's name, in the next slot; the first
  // configuration's bus and components go once nobody holds them.
  Seen().WaitUntil([&](const Record& r) {
    return r.Saw(ConfigurationLoaded::kEventType, u"/Library/QV/next.cfg") && r.alive.count(firstContext) == 0;
  });
  EXPECT_EQ(manager->CurrentSlot(), 1);
  EXPECT_EQ(manager->ActivationCount(), 2u);
  EXPECT_FALSE(manager->SlotHoldsBus(0));
  void* out = nullptr;
  EXPECT_EQ(GetEventBusByContext(firstContext, kBus, &out), STATUS_QV_NO_EVENT_BUS);
  IEventBus* second = CurrentBus();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->GetConfigurationContext(), firstContext);
  second->Release();

  // Once the manager is finalized, nothing more is loaded.
  manager->Finalize();
  EXPECT_EQ(manager->LoadConfigurationFromFile(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(manager->ConfigThreadActive());
  EXPECT_EQ(CurrentBus(), nullptr);
  manager->Release();
}

// The real bus behind a front whose activation can be made to fail.
std::atomic<NTSTATUS> activateStatus{STATUS_SUCCESS};

class ActivationFailingBus final : public QVComponent<IEventBus, EventBus::IEventBusPrivate> {
 public:
  static NTSTATUS CreateInstance(void* context, IComponent** out) {
    IComponent* inner = nullptr;
    const NTSTATUS status = EventBus::EventBus::CreateInstance(context, &inner);
    if (!NT_SUCCESS(status)) return status;
    void* bus = nullptr;
    (void)inner->QueryInterface(IEventBus::kInterfaceId, &bus);
    inner->Release();
    *out = (new ActivationFailingBus(context, static_cast<EventBus::EventBus*>(static_cast<IEventBus*>(bus))))
               ->AsComponent();
    return STATUS_SUCCESS;
  }

  void QVThrow(IEvent* event) override { inner_->QVThrow(event); }
  void QVThrowImmediate(IEvent* event) override { inner_->QVThrowImmediate(event); }
  NTSTATUS QVAsyncEventThrow(IEvent* event, std::uint16_t queue) override {
    return inner_->QVAsyncEventThrow(event, queue);
  }
  bool InQVThrowContext() override { return inner_->InQVThrowContext(); }
  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE type) override { return inner_->IsEventNeeded(type); }
  NTSTATUS GetEventFieldData(_QV_EVENT_TYPE type, std::uint16_t* count, const _EVENT_FIELD_DATA** fields) override {
    return inner_->GetEventFieldData(type, count, fields);
  }
  const _FIELD_DATA* GetFieldData(std::uint16_t fieldId) override { return inner_->GetFieldData(fieldId); }
  NTSTATUS GetEventTransmissionData(_QV_EVENT_TYPE type, std::uint8_t* first, std::uint8_t* second) override {
    return inner_->GetEventTransmissionData(type, first, second);
  }
  std::uint32_t GetBaseFieldTypeSize(std::uint16_t type) override { return inner_->GetBaseFieldTypeSize(type); }
  NTSTATUS GetFieldSizeByFieldId(std::uint16_t fieldId, std::uint32_t* size) override {
    return inner_->GetFieldSizeByFieldId(fieldId, size);
  }
  NTSTATUS GetFieldTypeByFieldId(std::uint16_t fieldId, std::uint16_t* type) override {
    return inner_->GetFieldTypeByFieldId(fieldId, type);
  }
  bool IsOptionalField(IEvent* event, std::uint16_t fieldId) override {
    return inner_->IsOptionalField(event, fieldId);
  }
  NTSTATUS AddPerfData(_PERF_QUEUE_VALUES* values) override { return inner_->AddPerfData(values); }
  NTSTATUS HasPhasePassed(std::uint64_t phase, std::uint8_t* passed) override {
    return inner_->HasPhasePassed(phase, passed);
  }
  NTSTATUS GetStopEvent(QV_EVENT** event) override { return inner_->GetStopEvent(event); }
  bool IsBusStopping() override { return inner_->IsBusStopping(); }

  NTSTATUS Activate() override {
    const NTSTATUS status = activateStatus.load();
    return NT_SUCCESS(status) ? inner_->Activate() : status;
  }
  NTSTATUS Deactivate() override { return inner_->Deactivate(); }
  NTSTATUS SetActive() override { return inner_->SetActive(); }
  NTSTATUS InitializeEventBus(Com::IComponentManager* manager, void* capability, void* context,
                              const _EVENTBUS_CONFIGURATION* bus, std::uint32_t singletonCount,
                              const _CONFIGURABLE* singletons, const _EVENT_INFO_MANIFEST* manifest,
                              _AGENT_CONFIGURATION* agent) override {
    return inner_->InitializeEventBus(manager, capability, context, bus, singletonCount, singletons, manifest, agent);
  }
  NTSTATUS NotifyComponents(std::uint8_t commit) override { return inner_->NotifyComponents(commit); }
  NTSTATUS PrepareToFinalize() override { return inner_->PrepareToFinalize(); }
  NTSTATUS Finalize() override { return inner_->Finalize(); }

 private:
  ActivationFailingBus(void* context, EventBus::EventBus* inner) : QVComponent(context), inner_(inner) {}
  ~ActivationFailingBus() override { inner_->Release(); }
  EventBus::EventBus* inner_;
};

TEST_F(CoreStartup, ABusThatCannotBeActivatedIsTornDownAndTheCurrentOneStays) {
  QVFConfigVM::Services services = StandInServices();
  services.classes = ClassesWithBus<&ActivationFailingBus::CreateInstance>();
  vm_ = QVFConfigVM::initWithServices(services);
  ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
  Seen().WaitUntil([](const Record& r) { return r.Saw(ConfigurationLoaded::kUserModeEventType, u"Zero"); });
  IEventBus* first = CurrentBus();
  ASSERT_NE(first, nullptr);
  void* firstContext = first->GetConfigurationContext();

  ConfigurationManager::ConfigurationManager* manager = Manager();
  ASSERT_NE(manager, nullptr);
  std::uint8_t* blob = nullptr;
  ASSERT_EQ(ConfigurationManager::ConfigurationManager::ReadEmbeddedConfig(1, &blob), STATUS_SUCCESS);
  char16_t nameText[] = u"Second";
  UNICODE_STRING name{12, 14, nameText};
  activateStatus = STATUS_INVALID_PARAMETER_3;
  EXPECT_EQ(manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), &name),
            STATUS_INVALID_PARAMETER_3);
  activateStatus = STATUS_SUCCESS;

  // Its slot, components and events are gone; the first configuration is still current and running.
  EXPECT_EQ(manager->CurrentSlot(), 0);
  EXPECT_FALSE(manager->SlotHoldsBus(1));
  EXPECT_EQ(manager->ActivationCount(), 1u);
  IEventBus* current = CurrentBus();
  EXPECT_EQ(current, first);
  if (current != nullptr) current->Release();
  {
    std::lock_guard guard(Seen().lock);
    EXPECT_EQ(Seen().alive.size(), 1u);
    EXPECT_EQ(Seen().alive.count(firstContext), 1u);
    EXPECT_FALSE(Seen().Saw(ConfigurationLoaded::kEventType, u"Second")) << "a failed configuration was announced";
  }
  EXPECT_FALSE(first->IsBusStopping());
  first->Release();
  manager->Release();

  // The slot it would have used is free again: the next load succeeds there.
  ASSERT_EQ(ConfigurationManager::ConfigurationManager::ReadEmbeddedConfig(1, &blob), STATUS_SUCCESS);
  manager = Manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), &name), STATUS_SUCCESS);
  EXPECT_EQ(manager->CurrentSlot(), 1);
  manager->Release();
  // Announced under its name; the first configuration is retired.
  Seen().WaitUntil([&](const Record& r) {
    return r.Saw(ConfigurationLoaded::kEventType, u"Second") && r.alive.count(firstContext) == 0;
  });
}

// A receiver that, like many components, keeps the bus it was given without a reference, and throws
// on it from a thread of its own (queued deliveries and asynchronous events) until it is destroyed with
// the bus's components. Only the first receiver to get an event becomes the thrower.
class RawThrower : public StandIn {
 public:
  explicit RawThrower(void* context) : StandIn(context) {}
  ~RawThrower() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    RawThrower* self = this;
    active.compare_exchange_strong(self, nullptr);
  }

  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t parameter) override {
    RawThrower* none = nullptr;
    if (context != nullptr && context->Bus != nullptr && active.compare_exchange_strong(none, this)) {
      bus_ = context->Bus;
      thread_ = std::thread([this] { Run(); });
    }
    return StandIn::ProcessEvent2(context, event, parameter);
  }

  static inline std::atomic<RawThrower*> active{nullptr};
  static inline std::atomic<int> thrown{0};

 private:
  void Run() {
    static char16_t nameText[] = u"Raw";
    const UNICODE_STRING name{6, 8, nameText};
    for (std::uint32_t i = 0; !stop_.load(); ++i) {
      IEvent* event = nullptr;
      if (!NT_SUCCESS(ConfigurationLoaded::Create(GetConfigurationContext(), ConfigurationLoaded::kEventType, 1, 0, 0,
                                                  0, &name, &event))) {
        continue;
      }
      if (i % 2 == 0) {
        bus_->QVThrow(event);  // its receiver is queued: the delivery takes a bus reference
      } else {
        (void)bus_->QVAsyncEventThrow(event, static_cast<std::uint16_t>(i / 2 % 2));
      }
      ++thrown;
    }
  }

  IEventBus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The stand-in classes, each of them made a `T` instead.
template <class T>
std::span<const Com::ClassTableRow> StandInClassesAs() {
  static const std::vector<Com::ClassTableRow> rows = [] {
    std::vector<Com::ClassTableRow> table(StandInClasses().begin(), StandInClasses().end());
    for (Com::ClassTableRow& row : table) {
      if (row.factory == &ActivatableClass<StandIn, 0>::CreateInstance) {
        row.factory = &ActivatableClass<T, 0>::CreateInstance;
      }
    }
    return table;
  }();
  return rows;
}

// The core stops while a component throws on the bus from its own thread. A throw that began just
// before dispatching stopped is let finish, and the delivery it queues takes a bus reference: the bus
// must still be alive then, never brought back from a count of 0 and destroyed a second time.
TEST(CoreStartupConcurrency, StopWhileAComponentThrowsFromItsOwnThread) {
  TestDeadline deadline("core stop while a component throws");
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard guard(Seen().lock);
      Seen().events.clear();
    }
    auto vm = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(StandInClassesAs<RawThrower>()));
    ASSERT_TRUE(vm->startWithTraceLevel(kQvTraceLevelError));
    const int before = RawThrower::thrown.load();
    ASSERT_TRUE(Eventually([&] { return RawThrower::thrown.load() - before > 200; }));
    // The stop may see deliveries' references, some of them put off by the queue's workers: the clock
    // is never moved, so it ends only because their release (a worker gives back what it put off once
    // its queue is empty) wakes it.
    vm->stop();
    EXPECT_EQ(RawThrower::active.load(), nullptr);
    EXPECT_EQ(Seen().Alive(), 0);
  }
}

// A stand-in that, like every component that looks its bus up per item, looks up the bus of its own
// configuration when it is stopped (and lets it go at once).
class StopLooker : public StandIn {
 public:
  explicit StopLooker(void* context) : StandIn(context) {}
  NTSTATUS Stop() override {
    stopping.store(GetConfigurationContext());
    ++stops;
    void* out = nullptr;
    if (NT_SUCCESS(GetEventBusByContext(GetConfigurationContext(), kBus, &out))) {
      ++found;
      static_cast<IEventBus*>(out)->Release();
    }
    return StandIn::Stop();
  }

  // The configuration whose sources stop (set before the look-up), the stops and the look-ups that
  // found a bus.
  static inline std::atomic<void*> stopping{nullptr};
  static inline std::atomic<int> stops{0};
  static inline std::atomic<int> found{0};
};

// Threads that keep taking the bus from the slot table and letting it go (by the first configuration's
// context and as the current bus) while that configuration is retired by a reload, or by the stop:
// from the moment its stop begins (before its sources stop) no look-up hands that bus out, not even to
// its own sources, and the finalization ends once the references taken before have gone. The clock is
// never moved: a wait that looked again only once a second would never end, and the test's deadline
// fails it.
TEST(CoreStartupConcurrency, LookersThatKeepTakingTheBusDoNotHoldItsFinalization) {
  enum class Retire { byReload, byStop };
  for (const Retire retire : {Retire::byReload, Retire::byStop}) {
    SCOPED_TRACE(retire == Retire::byReload ? "reload" : "stop");
    TestDeadline deadline("finalization with lookers", std::chrono::seconds(30));
    Platform::ManualClock clock;
    Platform::ScopedCurrentClock useClock(clock);
    StopLooker::stopping = nullptr;
    StopLooker::stops = 0;
    StopLooker::found = 0;
    auto vm = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(StandInClassesAs<StopLooker>()));
    ASSERT_TRUE(vm->startWithTraceLevel(kQvTraceLevelError));
    IEventBus* first = CurrentBus();
    ASSERT_NE(first, nullptr);
    void* const context = first->GetConfigurationContext();
    first->Release();

    // Each looker counts its look-ups, and those that handed out the first bus although they began
    // after its sources had begun to stop.
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::atomic<int> late{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 4; ++t) {
      lookers.emplace_back([&, t] {
        while (!done.load()) {
          const bool began = StopLooker::stopping.load() == context;
          void* out = nullptr;
          if (NT_SUCCESS(GetEventBusByContext(t % 2 == 0 ? context : nullptr, kBus, &out))) {
            auto* bus = static_cast<IEventBus*>(out);
            if (began && bus->GetConfigurationContext() == context) ++late;
            std::this_thread::yield();
            bus->Release();
          }
          ++looks;
        }
      });
    }
    ASSERT_TRUE(Eventually([&] { return looks.load() > 100; }));

    if (retire == Retire::byReload) {
      ConfigurationManager::ConfigurationManager* manager = Manager();
      ASSERT_NE(manager, nullptr);
      std::uint8_t* blob = nullptr;
      ASSERT_EQ(ConfigurationManager::ConfigurationManager::ReadEmbeddedConfig(1, &blob), STATUS_SUCCESS);
      EXPECT_EQ(manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), nullptr), STATUS_SUCCESS);
      EXPECT_FALSE(manager->SlotHoldsBus(0)) << "the retired configuration's bus is gone";
      manager->Release();
    } else {
      vm->stop();
    }
    EXPECT_GT(StopLooker::stops.load(), 0);
    EXPECT_EQ(StopLooker::found.load(), 0) << "a stopping source found its retiring bus";
    const int before = looks.load();
    ASSERT_TRUE(Eventually([&] { return looks.load() > before + 100; }));
    done = true;
    for (std::thread& looker : lookers) looker.join();
    EXPECT_EQ(late.load(), 0) << "a look-up begun during the stop handed out the retiring bus";

    vm->stop();
    void* out = nullptr;
    EXPECT_EQ(GetEventBusByContext(nullptr, kBus, &out), STATUS_QV_NO_EVENT_BUS);
    EXPECT_EQ(Seen().Alive(), 0);
  }
}

// A stand-in whose deliveries on the bus of the held configuration wait at a gate (receivers slower
// than the events' source, or stuck); each delivery first notes whether its bus's configuration was
// already given up (its reload or stop had returned), which no delivery may see.
class GatedStandIn : public StandIn {
 public:
  explicit GatedStandIn(void* context) : StandIn(context) {
    std::lock_guard guard(lock);
    released.erase(context);  // a new configuration at a given-up one's address
  }

  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT* context, IEvent*, std::uint64_t) override {
    void* const busContext =
        context != nullptr && context->Bus != nullptr ? context->Bus->GetConfigurationContext() : nullptr;
    {
      std::unique_lock guard(lock);
      if (busContext == nullptr || released.count(busContext) != 0) ++late;
      opened.wait(guard, [&] { return held != busContext; });
    }
    ++deliveries;
    return STATUS_SUCCESS;  // not recorded: the flood would grow the record without bound
  }

  static void Hold(void* context) {
    std::lock_guard guard(lock);
    held = context;
  }
  static void Open() {
    {
      std::lock_guard guard(lock);
      held = nullptr;
    }
    opened.notify_all();
  }
  static void GiveUp(void* context) {
    std::lock_guard guard(lock);
    released.insert(context);
  }

  static inline std::mutex lock;
  static inline std::condition_variable opened;
  static inline void* held = nullptr;
  static inline std::set<void*> released;
  static inline std::atomic<int> late{0};
  static inline std::atomic<std::uint64_t> deliveries{0};
};

// Ten reloads and then the stop, each while a flood of events (thrown on the current bus, looked up
// per event, queued and asynchronous) has every entry of the bus's supply out to held receivers and
// its further deliveries are being skipped: the retirement waits for the held deliveries (traced) and
// ends once they return, and no delivery runs on a bus whose reload or stop has returned. The clock is
// never moved.
TEST(CoreStartupConcurrency, ReloadsAndTheStopUnderAFloodWithTheSupplyOutDeliverOnLiveBusesOnly) {
  TestDeadline deadline("reloads and the stop under a flood", std::chrono::seconds(120));
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  constexpr std::uint32_t kSupply = 16;
  EventBus::SetQueueEntryLimit(kSupply);
  GatedStandIn::late = 0;
  GatedStandIn::deliveries = 0;
  auto vm = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(StandInClassesAs<GatedStandIn>()));
  ASSERT_TRUE(vm->startWithTraceLevel(kQvTraceLevelError));

  std::atomic<bool> flooding{true};
  std::atomic<std::uint64_t> thrown{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 3; ++t) {
    flood.emplace_back([&, t] {
      static char16_t nameText[] = u"Flood";
      const UNICODE_STRING name{10, 12, nameText};
      for (std::uint32_t i = 0; flooding.load(); ++i) {
        IEventBus* bus = CurrentBus();
        if (bus == nullptr) {
          std::this_thread::yield();
          continue;
        }
        IEvent* event = nullptr;
        if (NT_SUCCESS(ConfigurationLoaded::Create(bus->GetConfigurationContext(), ConfigurationLoaded::kEventType, 1,
                                                   0, 0, 0, &name, &event))) {
          if ((i + static_cast<std::uint32_t>(t)) % 3 != 0) {
            bus->QVThrow(event);
          } else {
            (void)bus->QVAsyncEventThrow(event, static_cast<std::uint16_t>(i % 2));
          }
          ++thrown;
        }
        bus->Release();
      }
    });
  }

  constexpr int kReloads = 10;
  for (int round = 0; round <= kReloads; ++round) {
    const bool stop = round == kReloads;
    SCOPED_TRACE(stop ? "stop" : "reload " + std::to_string(round));
    Platform::UnifiedLog::Capture capture;
    IEventBus* bus = CurrentBus();
    ASSERT_NE(bus, nullptr);
    auto* own = dynamic_cast<EventBus::EventBus*>(bus);
    ASSERT_NE(own, nullptr);
    void* const context = bus->GetConfigurationContext();
    GatedStandIn::Hold(context);
    // Every entry out to the held receivers, and deliveries beyond them skipped.
    ASSERT_TRUE(Eventually([&] { return own->QueuedEntries() == kSupply; }));
    const std::uint64_t skipped = own->SkippedDeliveries();
    ASSERT_TRUE(Eventually([&] { return own->SkippedDeliveries() > skipped; }));
    // The held deliveries keep the bus from here on.
    bus->Release();

    std::thread retire([&] {
      if (stop) {
        vm->stop();
        return;
      }
      ConfigurationManager::ConfigurationManager* manager = Manager();
      ASSERT_NE(manager, nullptr);
      std::uint8_t* blob = nullptr;
      ASSERT_EQ(ConfigurationManager::ConfigurationManager::ReadEmbeddedConfig(1, &blob), STATUS_SUCCESS);
      EXPECT_EQ(manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(blob), nullptr), STATUS_SUCCESS);
      manager->Release();
    });
    // The retirement waits for the held deliveries (receivers that do not return), and says so.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& entry : capture.Entries()) {
        if (entry.text.find("FinalizeBus: event bus of slot") != std::string::npos) return true;
      }
      return false;
    }));
    GatedStandIn::Open();
    retire.join();
    GatedStandIn::GiveUp(context);
  }
  flooding = false;
  for (auto& thread : flood) thread.join();
  EventBus::SetQueueEntryLimit(0);

  EXPECT_GT(GatedStandIn::deliveries.load(), 0u);
  EXPECT_EQ(GatedStandIn::late.load(), 0) << "a delivery ran on a bus given up by its configuration";
  IEventBus* none = CurrentBus();
  EXPECT_EQ(none, nullptr);
  if (none != nullptr) none->Release();
  EXPECT_EQ(Seen().Alive(), 0);
}

// Looking up the bus from other threads while the core stops: every look-up either finds the bus with
// a reference or finds none, and the stop finishes once the lookers let go.
TEST(CoreStartupConcurrency, LookUpsRaceTheStop) {
  TestDeadline deadline("stop while lookers race it", std::chrono::seconds(60));
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock useClock(clock);
  auto vm = QVFConfigVM::initWithServices(StandInServices());
  ASSERT_TRUE(vm->startWithTraceLevel(kQvTraceLevelError));

  std::atomic<bool> stopped{false};
  std::atomic<int> found{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 4; ++t) {
    lookers.emplace_back([&] {
      for (int i = 0; i < 3000 && !stopped.load(); ++i) {
        void* out = nullptr;
        const NTSTATUS status = GetEventBusByContext(nullptr, kBus, &out);
        if (NT_SUCCESS(status)) {
          ++found;
          static_cast<IEventBus*>(out)->Release();
        } else if (status != STATUS_QV_NO_EVENT_BUS || out != nullptr) {
          ADD_FAILURE() << std::hex << status;
        }
      }
    });
  }
  // A stop that saw a looker's reference is woken by its release (the clock is never moved).
  vm->stop();
  stopped = true;
  for (std::thread& looker : lookers) looker.join();
  void* out = nullptr;
  EXPECT_EQ(GetEventBusByContext(nullptr, kBus, &out), STATUS_QV_NO_EVENT_BUS);
  EXPECT_EQ(Seen().Alive(), 0);
}

}  // namespace

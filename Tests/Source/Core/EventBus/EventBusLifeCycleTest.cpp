// Construction, metadata look-ups and life cycle of the event bus.

#include <gtest/gtest.h>

#include "Tests/Source/Core/EventBus/BusFixture.h"

namespace {

using namespace BusTest;
using EventBus::MainQueueWorkerCount;

constexpr std::uint32_t kTypeA = 0x10800101;
constexpr std::uint32_t kTypeNoSteps = 0x10800102;
constexpr std::uint32_t kTypeUnrouted = 0x10800103;

TEST(EventBusWorkers, CountFollowsTheLogicalProcessors) {
  const struct {
    long processors;
    std::uint32_t workers;
  } cases[] = {{-1, 4}, {1, 4}, {9, 4}, {10, 5}, {12, 6}, {13, 6}, {64, 32}};
  for (const auto& c : cases) EXPECT_EQ(MainQueueWorkerCount(c.processors), c.workers) << c.processors;
}

class EventBusLifeCycle : public BusFixture {
 protected:
  // Receiver R0 on one target, filter F0, type A routed to one step, a type with no steps, a
  // manifest with three fields.
  static TestConfig Config() {
    TestConfig c = Simple(1, {{0, {Op(1, 0)}, {}}}, {{kTypeA, {0}}, {kTypeNoSteps, {}}});
    c.fieldTypes = {0, 8, 0x2000, 0x4000, 53};
    c.events = {{kTypeA, 3, 7, {{1, 1, 0}, {2, 2, 1}}}};
    return c;
  }
};

TEST_F(EventBusLifeCycle, AnswersTheMetadataOfTheManifest) {
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  IEventBus* bus = busInterface_;
  EXPECT_EQ(bus->IsEventNeeded(kTypeA), STATUS_QV_EVENT_NEEDED);
  EXPECT_EQ(bus->IsEventNeeded(kTypeNoSteps), STATUS_QV_EVENT_NOT_NEEDED);
  EXPECT_EQ(bus->IsEventNeeded(kTypeUnrouted), STATUS_QV_EVENT_NOT_NEEDED);

  std::uint16_t count = 0;
  const _EVENT_FIELD_DATA* fields = nullptr;
  ASSERT_EQ(bus->GetEventFieldData(kTypeA, &count, &fields), STATUS_SUCCESS);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(fields[1].FieldId, 2);
  EXPECT_EQ(fields[1].Flags, 1);
  EXPECT_EQ(bus->GetEventFieldData(kTypeNoSteps, &count, &fields), STATUS_NOT_FOUND);

  std::uint8_t first = 0, second = 0;
  EXPECT_EQ(bus->GetEventTransmissionData(kTypeA, &first, &second), STATUS_SUCCESS);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 7);
  EXPECT_EQ(bus->GetEventTransmissionData(kTypeUnrouted, &first, &second), STATUS_NOT_FOUND);

  EXPECT_EQ(bus->GetFieldData(0), nullptr);
  EXPECT_EQ(bus->GetFieldData(5), nullptr);  // beyond the table
  ASSERT_NE(bus->GetFieldData(2), nullptr);
  EXPECT_EQ(bus->GetFieldData(2)->FieldType, 0x2000);

  const struct {
    std::uint16_t field;
    NTSTATUS status;
    std::uint16_t type;
    std::uint32_t size;
  } cases[] = {{1, STATUS_SUCCESS, 8, 4},
               {2, STATUS_SUCCESS, 0x2000, 16},
               {3, STATUS_SUCCESS, 0x4000, 16},
               {4, STATUS_SUCCESS, 53, 0},
               {0, STATUS_QV_FIELD_NOT_IN_MANIFEST, 0x8035, 0},
               {77, STATUS_QV_FIELD_NOT_IN_MANIFEST, 0x8035, 0}};
  for (const auto& c : cases) {
    std::uint16_t type = 0;
    std::uint32_t size = 99;
    EXPECT_EQ(bus->GetFieldTypeByFieldId(c.field, &type), c.status) << c.field;
    EXPECT_EQ(type, c.type) << c.field;
    EXPECT_EQ(bus->GetFieldSizeByFieldId(c.field, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, c.size) << c.field;
  }
  EXPECT_EQ(bus->GetBaseFieldTypeSize(0x0400), 8u);

  InterfacePtr<IEvent> a(TestEvent::Make(kTypeA));
  InterfacePtr<IEvent> other(TestEvent::Make(kTypeUnrouted));
  EXPECT_TRUE(bus->IsOptionalField(a.Get(), 2));
  EXPECT_FALSE(bus->IsOptionalField(a.Get(), 1));
  EXPECT_FALSE(bus->IsOptionalField(a.Get(), 3));
  EXPECT_FALSE(bus->IsOptionalField(other.Get(), 2));

  EXPECT_EQ(bus->AddPerfData(nullptr), STATUS_NOT_IMPLEMENTED);
  std::uint8_t passed = 0;
  EXPECT_EQ(bus->HasPhasePassed(1, &passed), STATUS_NOT_IMPLEMENTED);
}

TEST_F(EventBusLifeCycle, QueryInterfaceAnswersItsFourInterfaces) {
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  // Every interface counts on the bus's one count, the one the configuration manager's stop reads:
  // a reference taken or dropped through any of them is seen through all the others.
  for (std::uint32_t iid : {1000u, 1002u, 1016u, 4097u}) {
    void* out = nullptr;
    ASSERT_EQ(bus_->QueryInterface(iid, &out), STATUS_SUCCESS) << iid;
    auto* held = static_cast<IComponent*>(out);
    EXPECT_EQ(busInterface_->GetRefCountUnsafe(), 2u) << iid;
    EXPECT_EQ(held->AddRef(), 3u) << iid;
    EXPECT_EQ(bus_->AsComponent()->GetRefCountUnsafe(), 3u) << iid;
    EXPECT_EQ(held->Release(), 2u) << iid;
    EXPECT_EQ(held->Release(), 1u) << iid;
    EXPECT_EQ(busInterface_->GetRefCountUnsafe(), 1u) << iid;
  }
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(bus_->QueryInterface(1003, &out), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(out, nullptr);
  UNICODE_STRING* path = reinterpret_cast<UNICODE_STRING*>(1);
  std::uint16_t kind = 5;
  std::uint32_t flags = 5;
  EXPECT_EQ(bus_->GetModuleInformation(nullptr, &path, &kind, &flags), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(flags, 0u);
}

TEST_F(EventBusLifeCycle, StopEventIsSetByPrepareToFinalize) {
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  QV_EVENT* stop = nullptr;
  ASSERT_EQ(bus_->GetStopEvent(&stop), STATUS_SUCCESS);
  EXPECT_FALSE(bus_->IsBusStopping());
  EXPECT_FALSE(QvReadStateEvent(stop));
  bus_->PrepareToFinalize();
  EXPECT_TRUE(bus_->IsBusStopping());
  EXPECT_TRUE(QvReadStateEvent(stop));
}

TEST_F(EventBusLifeCycle, MainQueueWorkersComeFromTheProcessorCount) {
  EventBus::SetLogicalProcessorReader([] { return 12L; });
  const NTSTATUS status = Build(Config());
  EventBus::SetLogicalProcessorReader(nullptr);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(bus_->MainQueueThreads(), 6u);
}

TEST_F(EventBusLifeCycle, ASecondInitialisationIsRefusedAndLeavesTheBusFinalized) {
  ASSERT_EQ(Build(Config()), STATUS_SUCCESS);
  EXPECT_EQ(bus_->InitializeEventBus(
                manager_, capability_, context_, reinterpret_cast<const _EVENTBUS_CONFIGURATION*>(root_.record + 32), 0,
                nullptr, reinterpret_cast<const _EVENT_INFO_MANIFEST*>(root_.record + 110),
                reinterpret_cast<_AGENT_CONFIGURATION*>(const_cast<std::uint8_t*>(config_.Data()))),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bus_->ReceiverCount(), 0u);
  EXPECT_FALSE(bus_->IsDispatching());
}

// Descriptions that validation refuses, handed to the bus anyway (changed after validation).
TEST_F(EventBusLifeCycle, RefusesDescriptionsItCannotUse) {
  using ConfigurationManager::ReadField;
  auto link = [](const std::uint8_t* at) { return ReadField<std::uint8_t*>(at, 0); };  // a relocated link
  auto firstInstruction = [&](std::uint8_t* root) {
    return link(link(root + ConfigurationManager::kRootPrograms) + 6);
  };
  const struct {
    const char* what;
    std::function<void(std::uint8_t*)> change;
    bool withManifest;
    NTSTATUS expected;
  } cases[] = {
      {"no dispatch targets", [](std::uint8_t* r) { std::memset(r + ConfigurationManager::kRootSlotCount, 0, 2); },
       true, STATUS_INVALID_PARAMETER},
      {"no manifest", {}, false, STATUS_INVALID_PARAMETER},
      {"a step that runs itself",
       [&](std::uint8_t* r) {
         const std::uint32_t op = Op(3, 0);
         std::memcpy(firstInstruction(r), &op, 4);
       },
       true, STATUS_INVALID_PARAMETER},
      {"event types out of order",
       [&](std::uint8_t* r) {
         std::uint8_t* types = link(r + ConfigurationManager::kRootRoutedTypes);
         std::memcpy(types + 4, types, 4);
       },
       true, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build(BuildBlob(Config()), c.change, c.withManifest), c.expected) << c.what;
    EXPECT_EQ(probe_.receiversAlive.load(), 0) << c.what;
    DestroyBus();
    manager_->UninitializeComponents(context_);
    context_ = nullptr;
    config_ = {};
  }
}

TEST_F(EventBusLifeCycle, AComponentThatCannotTakeItsRecordFailsInitialisationAndAllIsReleased) {
  TestConfig c = Config();
  c.receivers = {{kR0, {}, {}}, {kRUnconfigurable, {1, 2, 3, 4}, {}}, {kR1, {}, {}}};
  c.slots = {{0, std::nullopt}, {1, std::nullopt}, {2, std::nullopt}};
  c.sources = {{kS0, {}, {}}};
  const NTSTATUS status = Build(c);
  EXPECT_EQ(status, STATUS_NOINTERFACE);
  // The receiver created before the failure is released by the bus's own finalization, the failing
  // one at once, and no later component was created.
  EXPECT_EQ(probe_.receiversAlive.load(), 0);
  EXPECT_EQ(bus_->ReceiverCount(), 0u);
  EXPECT_EQ(bus_->SourceCount(), 0u);
  // A failed bus dispatches nothing.
  bus_->QVThrow(TestEvent::Make(kTypeA));
  EXPECT_TRUE(probe_.Log().empty());
}

TEST_F(EventBusLifeCycle, PendingConfigurationsAreCommittedOrCancelledNewestFirst) {
  for (bool commit : {true, false}) {
    TestConfig c = Config();
    c.receivers = {{kRTwoPhase, {1, 2}, {}}, {kRTwoPhase, {}, {}}, {kRPlain, {5}, {}}};
    c.slots = {{0, std::nullopt}};
    probe_.prepares = probe_.commits = probe_.cancels = probe_.contexts = probe_.plainConfigs = 0;
    ASSERT_EQ(Build(c), STATUS_SUCCESS);
    EXPECT_EQ(probe_.prepares.load(), 1);      // only the receiver with a record
    EXPECT_EQ(probe_.plainConfigs.load(), 1);  // configured at once
    bus_->NotifyComponents(commit ? 1 : 0);
    EXPECT_EQ(probe_.commits.load(), commit ? 1 : 0);
    EXPECT_EQ(probe_.cancels.load(), commit ? 0 : 1);
    EXPECT_EQ(probe_.contexts.load(), commit ? 2 : 0);  // both two-phase receivers offer the context
    DestroyBus();
    manager_->UninitializeComponents(context_);
    context_ = nullptr;
    config_ = {};
  }
}

TEST_F(EventBusLifeCycle, FinalizeWithoutCommitCancelsPendingConfigurations) {
  TestConfig c = Config();
  c.receivers = {{kRTwoPhase, {1}, {}}};
  c.slots = {{0, std::nullopt}};
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  DestroyBus();
  EXPECT_EQ(probe_.cancels.load(), 1);
  EXPECT_EQ(probe_.contexts.load(), 0);
}

TEST_F(EventBusLifeCycle, BusServicesAreHandedToTheComponentsThatNameThem) {
  TestConfig c = Config();
  c.services = {{kService, IConfigurable2::kInterfaceId}};
  c.receivers = {{kRPlain, {}, {0}}};
  c.slots = {{0, std::nullopt}};
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  EXPECT_EQ(probe_.interfaces.load(), 1);
  EXPECT_EQ(bus_->ServiceCount(), 1u);
}

TEST_F(EventBusLifeCycle, AServiceWithoutTheRequestedInterfaceFailsInitialisation) {
  TestConfig c = Config();
  c.services = {{kService, IFilter::kInterfaceId}};
  EXPECT_EQ(Build(c), STATUS_NOINTERFACE);
  EXPECT_EQ(bus_->ServiceCount(), 0u);
}

TEST_F(EventBusLifeCycle, StartRequestsAreCountedAndOnlyStartedSourcesStop) {
  TestConfig c = Config();
  c.sources = {{kS0, {}, {}}, {kS1, {}, {}}, {kS2, {}, {}}};
  probe_.startStatus[1] = STATUS_UNSUCCESSFUL;
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  ASSERT_EQ(bus_->Activate(), STATUS_SUCCESS);
  EXPECT_TRUE(bus_->IsActive());
  EXPECT_EQ(probe_.starts[0].load(), 1);
  EXPECT_EQ(probe_.starts[1].load(), 1);

  // A second start of a started source returns the first status without starting it again; a failed
  // start is tried again and its count taken back.
  auto& s0 = const_cast<EventBus::SourceRecord&>(*bus_->Source(0));
  auto& s1 = const_cast<EventBus::SourceRecord&>(*bus_->Source(1));
  probe_.startStatus[0] = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(EventBus::RequestStart(s0), STATUS_SUCCESS);
  EXPECT_EQ(probe_.starts[0].load(), 1);
  EXPECT_EQ(EventBus::RequestStart(s1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(probe_.starts[1].load(), 2);
  EXPECT_EQ(s1.startRequests.load(), 0);
  EXPECT_EQ(EventBus::RequestStop(s0), STATUS_SUCCESS);  // balances the extra start: no Stop
  EXPECT_EQ(probe_.stops[0].load(), 0);

  ASSERT_EQ(bus_->Deactivate(), STATUS_SUCCESS);
  EXPECT_FALSE(bus_->IsActive());
  EXPECT_EQ(probe_.stops[0].load(), 1);
  EXPECT_EQ(probe_.stops[1].load(), 0);
  EXPECT_EQ(probe_.stops[2].load(), 1);
}

TEST_F(EventBusLifeCycle, FinalizeOfAnActiveBusStopsItsSources) {
  TestConfig c = Config();
  c.sources = {{kS0, {}, {}}};
  ASSERT_EQ(Build(c), STATUS_SUCCESS);
  bus_->SetActive();
  EXPECT_TRUE(bus_->IsSetActive());
  bus_->Activate();
  DestroyBus();
  EXPECT_EQ(probe_.stops[0].load(), 1);
}

}  // namespace

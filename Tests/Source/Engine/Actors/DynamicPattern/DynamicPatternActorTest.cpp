// The dynamic pattern actor on the core started with the embedded configuration "Zero": pattern tables
// on channel 24 become InitializePatternTableMacV1 events, which the configuration routes to the bus
// bridge (here a recorder in the bridge's class row).

#include "Source/Engine/Actors/DynamicPattern/DynamicPatternActor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Core/Tracing/Trace.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Core/Startup/StandInCore.h"
#include "Tests/Support/Dfa/DfaAssembler.h"

namespace {

using Actors::DynamicPatternActor;
using DfaTest::Bytes;

struct Seen {
  std::uint32_t id;
  std::uint16_t table;
  std::vector<std::uint64_t> tags;
};

struct Log {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> events;
};
Log gLog;

// Stands in for the bus bridge: records the pattern-table events routed to it.
class BridgeRecorder : public TestComponents::EveryRole {
 public:
  using EveryRole::EveryRole;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    if (event->GetEventType() != Actors::kInitializePatternTableEvent) return STATUS_SUCCESS;
    Seen seen{};
    std::memcpy(&seen.id, event->GetFieldPointer(Actors::kPatternIdField), sizeof seen.id);
    std::memcpy(&seen.table, event->GetFieldPointer(Actors::kPatternTableNumberField), sizeof seen.table);
    Tags::ITagCollection* tags = nullptr;
    std::memcpy(&tags, event->GetFieldPointer(Actors::kPatternTagsField), sizeof tags);
    std::uint8_t context[Tags::kTagEnumContextLength];
    std::uint32_t length = Tags::kTagBufferLength;
    _QV_TAG tag;
    for (NTSTATUS s = tags->GetFirstTag(0, context, &length, &tag); NT_SUCCESS(s) && s != STATUS_NO_MORE_ENTRIES;
         s = tags->GetNextTag(context, &length, &tag)) {
      std::uint64_t value = 0;
      std::memcpy(&value, &tag, sizeof value);
      seen.tags.push_back(value);
    }
    std::lock_guard guard(gLog.lock);
    gLog.events.push_back(std::move(seen));
    gLog.changed.notify_all();
    return STATUS_SUCCESS;
  }
};

std::span<const Com::ClassTableRow> Classes() {
  static const std::vector<Com::ClassTableRow> rows = ZeroClasses::Table(
      &ActivatableClass<StartupTest::StandIn, 0>::CreateInstance,
      ZeroClasses::CoreRowsAnd(
          {{ClassIds::kSituationalModelUid, "UidState", &ActivatableClass<TestComponents::UidState, 0>::CreateInstance},
           {ClassIds::kBusBridge, "BridgeRecorder", &ActivatableClass<BridgeRecorder, 0>::CreateInstance}}));
  return rows;
}

class DynamicPatternOnZero : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard guard(gLog.lock);
      gLog.events.clear();
    }
    vm_ = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(Classes()));
    ASSERT_TRUE(vm_->startWithTraceLevel(kQvTraceLevelError));
    void* bus = nullptr;
    ASSERT_EQ(GetEventBusByContext(nullptr, IEventBus::kInterfaceId, &bus), STATUS_SUCCESS);
    bus_ = static_cast<IEventBus*>(bus);
    IComponent* component = nullptr;
    ASSERT_EQ(DynamicPatternActor::CreateInstance(bus_->GetConfigurationContext(), &component), STATUS_SUCCESS);
    actor_ = static_cast<DynamicPatternActor*>(static_cast<IEventReceiver*>(component));
  }
  void TearDown() override {
    if (actor_ != nullptr) actor_->Release();
    if (bus_ != nullptr) bus_->Release();
    if (vm_) vm_->stop();
  }

  void Deliver(Bytes blob, std::uint32_t channel = Actors::kPatternChannel, IEventBus* bus = nullptr) {
    (void)actor_->ProcessingChannelFile(bus != nullptr ? bus : bus_, channel,
                                        reinterpret_cast<_CHANNEL_DATA_FILE_HEADER*>(blob.data()), blob.size());
  }
  // Waits (bounded) for `count` events; after a stop, everything thrown has been delivered.
  std::vector<Seen> WaitFor(std::size_t count) {
    std::unique_lock guard(gLog.lock);
    gLog.changed.wait_for(guard, std::chrono::seconds(20), [&] { return gLog.events.size() >= count; });
    return gLog.events;
  }
  std::vector<Seen> AfterStop() {
    bus_->Release();
    bus_ = nullptr;
    vm_->stop();
    vm_.reset();
    std::lock_guard guard(gLog.lock);
    return gLog.events;
  }

  std::shared_ptr<QVFConfigVM> vm_;
  IEventBus* bus_ = nullptr;
  DynamicPatternActor* actor_ = nullptr;
};

TEST_F(DynamicPatternOnZero, EachRecordReachesTheBusBridgeThroughTheGeneratedRoute) {
  EXPECT_EQ(bus_->IsEventNeeded(Actors::kInitializePatternTableEvent), STATUS_QV_EVENT_NEEDED)
      << "the embedded configuration routes the pattern-table event";
  Deliver(DfaTest::PatternTable({{7, {0x10001, 0x20002}}, {8, {}}}));
  const auto seen = WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  const Seen& first = seen[0].id == 7 ? seen[0] : seen[1];
  const Seen& second = seen[0].id == 7 ? seen[1] : seen[0];
  EXPECT_EQ(first.id, 7u);
  EXPECT_EQ(first.table, Actors::kPatternHandling);
  EXPECT_EQ(first.tags, (std::vector<std::uint64_t>{0x10001, 0x20002}));
  EXPECT_EQ(second.id, 8u);
  EXPECT_TRUE(second.tags.empty());
}

TEST_F(DynamicPatternOnZero, OnlyRecordsInsideTheBlobAreThrown) {
  Deliver(DfaTest::PatternTable({{1, {1}}, {2, {2}}, {3, {3}}}, 5));
  EXPECT_EQ(AfterStop().size(), 3u);
}

TEST_F(DynamicPatternOnZero, AnInvalidRecordStopsTheWalk) {
  DfaTest::PatternRecord bad{2, {2}};
  bad.itemType = 4;
  Deliver(DfaTest::PatternTable({{1, {1}}, bad, {3, {3}}}));
  const auto seen = AfterStop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 1u);
}

TEST_F(DynamicPatternOnZero, TagValuesOutsideTheBlobStopTheWalk) {
  Bytes blob = DfaTest::PatternTable({{1, {1}}, {2, {2}}});
  // Record 2's items reference: point it past the end (its chain entry keeps its link to the next).
  const std::uint32_t past = static_cast<std::uint32_t>(blob.size() - 4);
  std::memcpy(blob.data() + 40 + 18 + 10, &past, sizeof past);
  Deliver(blob);
  const auto seen = AfterStop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 1u);
}

TEST_F(DynamicPatternOnZero, OtherChannelsOtherBusesAndBadBlobsAreIgnored) {
  Deliver(DfaTest::PatternTable({{1, {1}}}), 23);
  Bytes wrongType = DfaTest::PatternTable({{2, {2}}});
  wrongType[10] = 5;
  Deliver(wrongType);
  EventsTest::ManifestBus other;
  Deliver(DfaTest::PatternTable({{3, {3}}}), Actors::kPatternChannel, &other);
  EXPECT_TRUE(AfterStop().empty());
}

TEST_F(DynamicPatternOnZero, AnswersItsInterfacesAndNotSupportedOtherwise) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(actor_->QueryInterface(IConfigurable2::kInterfaceId, &out), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(out, nullptr);
  for (const std::uint32_t iid :
       {IComponent::kInterfaceId, IEventReceiver::kInterfaceId, IChannelNotification::kInterfaceId}) {
    ASSERT_EQ(actor_->QueryInterface(iid, &out), STATUS_SUCCESS) << iid;
    static_cast<IComponent*>(out)->Release();
  }
  EXPECT_EQ(DynamicPatternActor::CreateInstance(nullptr, nullptr), STATUS_INVALID_PARAMETER_2);
}

}  // namespace

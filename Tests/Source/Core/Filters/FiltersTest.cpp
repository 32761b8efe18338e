// The deterministic filter, and the block-and-wait filter on a bus: its query, the answers (in time,
// late, for another wait), time-outs, configuration and the blocking-context handles.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Filters/BlockAndWaitFilter.h"
#include "Source/Core/Filters/BlockingContexts.h"
#include "Source/Core/Filters/DeterministicFilter.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"

namespace {

using namespace BusTest;
using namespace Filter;
using Log = std::vector<std::string>;

constexpr std::uint32_t kPreBlockType = 0x108001F2;
constexpr std::uint32_t kResponseType = 0x10800206;

TEST(DeterministicFilterTest, AnswersOneForEveryEventAndOffersTwoInterfaces) {
  IComponent* component = nullptr;
  ASSERT_EQ(DeterministicFilter::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  InterfacePtr<IComponent> owner(component);
  IComponent* second = nullptr;
  ASSERT_EQ(DeterministicFilter::CreateInstance(nullptr, &second), STATUS_SUCCESS);
  EXPECT_NE(second, component);  // a new instance each time
  second->Release();
  IFilter* filter = nullptr;
  ASSERT_EQ(component->QueryInterface(IFilter::kInterfaceId, reinterpret_cast<void**>(&filter)), STATUS_SUCCESS);
  InterfacePtr<IFilter> held(filter);
  InterfacePtr<IEvent> event(TestEvent::Make(0x10800001));
  EXPECT_TRUE(filter->EvaluateFilter(nullptr, event.Get()));
  EXPECT_TRUE(filter->EvaluateFilter(nullptr, nullptr));
  void* out = nullptr;
  EXPECT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &out), STATUS_NOINTERFACE);
  TestEvent::live = 0;
}

TEST(BlockingContextTest, ClassIdOnlyFromAWellFormedRecord) {
  auto record = [](std::uint8_t kind, std::uint8_t version, std::uint16_t size) {
    std::vector<std::uint8_t> r(40, 0);
    r[0] = kind;
    r[1] = version;
    std::memcpy(r.data() + 2, &size, 2);
    const std::uint32_t classId = 0x0400042C;
    std::memcpy(r.data() + 24, &classId, 4);
    return r;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t length;
    std::uint32_t classId;
  } cases[] = {
      {"valid", record(0xD0, 2, 32), 40, 0x0400042C},
      {"size 31", record(0xD0, 2, 31), 40, 0},
      {"other kind", record(0xD1, 2, 32), 40, 0},
      {"other version", record(0xD0, 3, 32), 40, 0},
      {"size beyond the bytes", record(0xD0, 2, 40), 39, 0},
      {"three bytes", record(0xD0, 2, 32), 3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockingClassIdOfRecord(c.bytes.data(), c.length), c.classId) << c.what;

  const auto valid = record(0xD0, 2, 32);
  const std::uint64_t handle = RegisterBlockingContext(valid.data(), valid.size());
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(BlockingClassIdOfHandle(handle), 0x0400042Cu);
  // A value that was never registered (for example an address from the kernel) is never read.
  EXPECT_EQ(BlockingClassIdOfHandle(reinterpret_cast<std::uintptr_t>(valid.data())), 0u);
  UnregisterBlockingContext(handle);
  EXPECT_EQ(BlockingClassIdOfHandle(handle), 0u);
}

TEST(BlockAndWaitFilterTest, ConfigurationNeedsVersionOneAndEightBytes) {
  InterfacePtr<IFilter> owner(new BlockAndWaitFilter(nullptr));
  auto& filter = *static_cast<BlockAndWaitFilter*>(owner.Get());
  auto blob = [](std::uint32_t version, std::uint32_t wait) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(b.data(), &version, 4);
    std::memcpy(b.data() + 4, &wait, 4);
    return b;
  };
  EXPECT_EQ(filter.SetConfiguration(blob(1, 250).data(), 8), STATUS_SUCCESS);
  EXPECT_EQ(filter.WaitMilliseconds(), 250u);
  const struct {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size;
  } refused[] = {{blob(2, 9), 8}, {blob(1, 9), 7}, {blob(0, 9), 8}};
  for (const auto& r : refused) {
    EXPECT_EQ(filter.SetConfiguration(r.bytes.data(), r.size), STATUS_QV_BAD_FILTER_CONFIGURATION);
    EXPECT_EQ(filter.WaitMilliseconds(), 250u);  // the old wait time stays
  }
  EXPECT_EQ(filter.SetConfiguration(nullptr, 8), STATUS_QV_BAD_FILTER_CONFIGURATION);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(filter.QueryInterface(IEventReceiver2::kInterfaceId, &out), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(out, nullptr);
}

// The filter on a bus: pre-block events go through it (true: R0, false: R1); queries reach R2, the
// answers reach the filter as a receiver, time-outs reach R3.
class BlockAndWaitOnBus : public BusFixture {
 protected:
  std::vector<Com::ClassTableRow> Classes() override {
    auto rows = TestClasses();
    rows.push_back({ClassIds::kPopulateEvent, "Events::PopulateEvent", &Events::PopulateEvent::Create});
    rows.push_back({ClassIds::kBlockAndWaitFilter, "Filter::BlockAndWaitFilter", &BlockAndWaitFilter::CreateInstance});
    return rows;
  }

  static std::vector<std::uint8_t> WaitConfig(std::uint32_t milliseconds) {
    std::vector<std::uint8_t> b(8);
    const std::uint32_t version = 1;
    std::memcpy(b.data(), &version, 4);
    std::memcpy(b.data() + 4, &milliseconds, 4);
    return b;
  }

  NTSTATUS BuildWithWait(std::uint32_t milliseconds) {
    TestConfig c;
    c.classes = AllTestClassIds();
    c.classes.push_back(ClassIds::kPopulateEvent);
    c.classes.push_back(ClassIds::kBlockAndWaitFilter);
    c.receivers = {{kR0, {}, {}}, {kR1, {}, {}}, {kR2, {}, {}}, {kR3, {}, {}}, {ClassIds::kBlockAndWaitFilter, {}, {}}};
    c.filters = {{ClassIds::kBlockAndWaitFilter, WaitConfig(milliseconds), {}}, {kF0, {}, {}}};
    for (std::uint16_t i = 0; i < 5; ++i) c.slots.push_back({i, std::nullopt});
    c.programs = {{0, {Op(1, 0)}, {Op(1, 1)}}, {1, {Op(1, 2)}, {}}, {1, {Op(1, 4)}, {}}, {1, {Op(1, 3)}, {}}};
    c.routes = {
        {kPreBlockType, {0}}, {kResponseType, {2}}, {kTimeoutEventType, {3}}, {kProcessStartPolicyQueryType, {1}}};
    c.fieldTypes.assign(1379, 0);
    for (std::uint16_t id :
         {kFieldContextProcessId, kFieldTargetProcessId, kFieldFileIdentifier, kFieldBlockingContext, kFieldWaitId})
      c.fieldTypes[id] = 2;  // 8-byte scalars
    for (std::uint16_t id :
         {kFieldFacility, kFieldQueryResult, kFieldFilterId, kFieldBlockingClassId, kFieldFacilityContext})
      c.fieldTypes[id] = 3;  // 4-byte scalars
    c.fieldTypes[kFieldSha256HashData] = c.fieldTypes[kFieldMd5HashData] = 0x4000;
    c.fieldTypes[kFieldTargetFileName] = 0x2000;
    c.events = {
        {kPreBlockType, 0, 0, {{6, 1, 0}, {420, 2, 0}, {159, 3, 1}, {46, 4, 1}, {51, 5, 1}, {15, 6, 1}}},
        {kResponseType, 0, 0, {{432, 1, 0}, {433, 2, 0}, {431, 3, 0}}},
        {kTimeoutEventType, 0, 0, {{2, 1, 0}, {141, 2, 0}, {1378, 3, 1}}},
        {kProcessStartPolicyQueryType,
         0,
         0,
         {{6, 1, 0}, {159, 2, 0}, {46, 3, 0}, {51, 4, 0}, {432, 5, 0}, {433, 6, 0}, {15, 7, 0}, {743, 8, 1}}},
    };
    std::sort(c.events.begin(), c.events.end(), [](auto& a, auto& b) { return a.type < b.type; });
    std::sort(c.routes.begin(), c.routes.end(), [](auto& a, auto& b) { return a.type < b.type; });
    const NTSTATUS status = Build(c);
    if (NT_SUCCESS(status)) {
      IComponent* component = nullptr;
      EXPECT_EQ(BlockAndWaitFilter::CreateInstance(context_, &component), STATUS_SUCCESS);
      IFilter* f = nullptr;
      EXPECT_EQ(component->QueryInterface(IFilter::kInterfaceId, reinterpret_cast<void**>(&f)), STATUS_SUCCESS);
      filter_ = static_cast<BlockAndWaitFilter*>(f);
      component->Release();
      f->Release();  // the bus keeps the instance alive
    }
    return status;
  }

  IEvent* Populate(std::uint32_t type, std::initializer_list<std::pair<std::uint16_t, const void*>> fields) {
    IPopulateEvent* populator = nullptr;
    EXPECT_EQ(Events::PopulateEvent::CreatePopulator(context_, &populator), STATUS_SUCCESS);
    InterfacePtr<IPopulateEvent> owner(populator);
    EXPECT_EQ(populator->SetEventType(type, busInterface_), STATUS_SUCCESS);
    for (const auto& [id, value] : fields) EXPECT_EQ(populator->SetFieldData(id, value), STATUS_SUCCESS) << id;
    IEvent* event = nullptr;
    EXPECT_EQ(populator->EventCompleted(&event), STATUS_SUCCESS);
    return event;
  }

  IEvent* PreBlock(std::uint64_t processId, std::uint64_t handle) {
    static const std::uint8_t hash[4] = {1, 2, 3, 4};
    static const _SIZED_BUFFER buffer{sizeof hash, const_cast<std::uint8_t*>(hash)};
    static char16_t name[] = u"a.out";
    static const UNICODE_STRING text{10, 12, name};
    const std::uint64_t file = 77;
    return Populate(kPreBlockType,
                    {{6, &processId}, {420, &handle}, {159, &file}, {46, &buffer}, {51, &buffer}, {15, &text}});
  }

  void Answer(std::uint64_t waitId, std::uint32_t result, bool immediate) {
    const std::uint32_t filterId = 0;
    IEvent* response = Populate(kResponseType, {{432, &waitId}, {433, &filterId}, {431, &result}});
    if (immediate) {
      busInterface_->QVThrowImmediate(response);
    } else {
      busInterface_->QVThrow(response);
    }
  }

  static std::uint64_t Read(IEvent* event, std::uint16_t field, std::size_t size = 8) {
    std::uint64_t value = 0;
    const void* stored = event->GetFieldPointer(field);
    if (stored != nullptr) std::memcpy(&value, stored, size);
    return stored != nullptr ? value : ~std::uint64_t{0};
  }

  BlockAndWaitFilter* filter_ = nullptr;
};

TEST_F(BlockAndWaitOnBus, WithWaitZeroOnlyASynchronousAnswerArrivesInTime) {
  ASSERT_EQ(BuildWithWait(0), STATUS_SUCCESS);
  struct Case {
    const char* what;
    int mode;  // 0 answer immediately, 1 answer with QVThrow from the receiver, 2 no answer
    std::uint32_t result;
    const char* delivered;  // the receiver of the pre-block event
  };
  const Case cases[] = {{"immediate block", 0, 1, "R0"},
                        {"immediate allow", 0, 0, "R1"},
                        {"thrown from the receiver", 1, 5, "R0"},
                        {"no answer", 2, 1, "R1"}};
  int timeouts = 0;
  for (const Case& k : cases) {
    probe_.log.clear();
    probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
      if (receiver == 3) {  // the time-out: no registered context, so no facility context either
        ++timeouts;
        EXPECT_EQ(Read(event, kFieldFacilityContext, 4), ~std::uint64_t{0});
        return;
      }
      if (receiver != 2 || k.mode == 2) return;
      EXPECT_EQ(Read(event, kFieldFilterId, 4), 0u);
      EXPECT_EQ(Read(event, kFieldBlockingClassId, 4), ~std::uint64_t{0});  // absent: no registered context
      Answer(Read(event, kFieldWaitId), k.result, k.mode == 0);
    };
    busInterface_->QVThrow(PreBlock(42, 0xDEAD0000));
    const Log log = probe_.Log();
    ASSERT_FALSE(log.empty()) << k.what;
    EXPECT_EQ(log.back().substr(0, 2), k.delivered) << k.what;
  }
  EXPECT_EQ(timeouts, 1);
  const BlockAndWaitCounters c = filter_->Counters();
  EXPECT_EQ(c.evaluations, 4u);
  EXPECT_EQ(c.answeredInTime, 3u);
  EXPECT_EQ(c.blocked, 2u);
  EXPECT_EQ(c.allowed, 1u);
  EXPECT_EQ(c.timedOut, 1u);
  EXPECT_EQ(c.answersReceived, 3u);
  EXPECT_EQ(c.answersMatched, 3u);
}

TEST_F(BlockAndWaitOnBus, ATimeOutThrowsTheTimeoutEventWithTheRegisteredClassId) {
  ASSERT_EQ(BuildWithWait(0), STATUS_SUCCESS);
  std::vector<std::uint8_t> record(32, 0);
  record[0] = 0xD0;
  record[1] = 2;
  record[2] = 32;
  const std::uint32_t classId = 0x04000431;
  std::memcpy(record.data() + 24, &classId, 4);
  const std::uint64_t handle = RegisterBlockingContext(record.data(), record.size());
  std::uint64_t facility = 0, facilityContext = 0, processId = 0, queryClassId = 0;
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
    if (receiver == 2) queryClassId = Read(event, kFieldBlockingClassId, 4);
    if (receiver != 3) return;
    processId = Read(event, kFieldContextProcessId);
    facility = Read(event, kFieldFacility, 4);
    facilityContext = Read(event, kFieldFacilityContext, 4);
  };
  busInterface_->QVThrow(PreBlock(42, handle));
  UnregisterBlockingContext(handle);
  EXPECT_EQ(queryClassId, classId);
  EXPECT_EQ(processId, 42u);
  EXPECT_EQ(facility, ClassIds::kBlockAndWaitFilter);
  EXPECT_EQ(facilityContext, classId);
  EXPECT_EQ(probe_.Log().back().substr(0, 2), "R1");
}

TEST_F(BlockAndWaitOnBus, AnswersForOtherWaitsAndOtherEventsAreNotMatched) {
  ASSERT_EQ(BuildWithWait(0), STATUS_SUCCESS);
  Answer(12345, 1, true);                                  // nobody waits for it
  busInterface_->QVThrow(TestEvent::Make(kResponseType));  // lacks the fields
  const BlockAndWaitCounters c = filter_->Counters();
  EXPECT_EQ(c.answersReceived, 2u);
  EXPECT_EQ(c.answersUnmatched, 1u);
  EXPECT_EQ(c.answersMatched, 0u);
  // An event of another family is not held.
  EXPECT_FALSE(filter_->EvaluateFilter(nullptr, nullptr));
  InterfacePtr<IEvent> other(TestEvent::Make(0x10800001));
  _EVENTBUS_CONTEXT context{busInterface_, nullptr};
  EXPECT_FALSE(filter_->EvaluateFilter(&context, other.Get()));
}

TEST_F(BlockAndWaitOnBus, AMissingFieldOfTheQueryAnswersZeroWithoutWaiting) {
  ASSERT_EQ(BuildWithWait(60000), STATUS_SUCCESS);
  const std::uint64_t processId = 1, handle = 5;
  busInterface_->QVThrow(Populate(kPreBlockType, {{6, &processId}, {420, &handle}}));  // no file fields
  EXPECT_EQ(probe_.Log(), (Log{"R1:0"}));
  EXPECT_EQ(filter_->Counters().timedOut, 0u);
}

class BlockAndWaitOnBusConcurrency : public BlockAndWaitOnBus {};

TEST_F(BlockAndWaitOnBusConcurrency, TwoWaitsAreEachWokenByTheirOwnAnswer) {
  ASSERT_EQ(BuildWithWait(60000), STATUS_SUCCESS);
  std::mutex m;
  std::condition_variable cv;
  std::map<std::uint64_t, std::uint64_t> waitIdOfProcess;
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) {
    if (receiver != 2) return;
    std::lock_guard<std::mutex> g(m);
    waitIdOfProcess[Read(event, kFieldTargetProcessId)] = Read(event, kFieldWaitId);
    cv.notify_all();
  };
  std::atomic<bool> firstDone{false}, secondDone{false};
  std::thread first([&] {
    busInterface_->QVThrow(PreBlock(1, 9));
    firstDone = true;
  });
  std::thread second([&] {
    busInterface_->QVThrow(PreBlock(2, 9));
    secondDone = true;
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return waitIdOfProcess.size() == 2; });
  }
  EXPECT_NE(waitIdOfProcess[1], waitIdOfProcess[2]);
  Answer(waitIdOfProcess[2], 1, false);  // this thread has no root: delivered at once
  second.join();
  EXPECT_TRUE(secondDone);
  EXPECT_FALSE(firstDone);  // still waiting for its own answer
  Answer(waitIdOfProcess[1], 0, false);
  first.join();
  Log log = probe_.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "R0:0"), log.end());  // process 2 blocked
  EXPECT_NE(std::find(log.begin(), log.end(), "R1:0"), log.end());  // process 1 allowed
  const BlockAndWaitCounters c = filter_->Counters();
  EXPECT_EQ(c.answersMatched, 2u);
  EXPECT_EQ(c.blocked, 1u);
  EXPECT_EQ(c.allowed, 1u);
}

// The filter is one per process: after a reload the new configuration's bus uses the same instance,
// and the configuration it was first created in is torn down. Evaluations on the new bus, from several
// threads, answered in time or timed out, build their queries and time-out events in the configuration
// of the bus that delivers the event, never in the retired one.
TEST_F(BlockAndWaitOnBusConcurrency, AfterAReloadItBuildsItsEventsInTheDeliveringBusConfiguration) {
  ASSERT_EQ(BuildWithWait(0), STATUS_SUCCESS);  // wait 0: only an answer thrown within the query is in time
  BlockAndWaitFilter* const first = filter_;

  // The reload: a second bus over the same blob, in a context of its own.
  void* context2 = nullptr;
  ASSERT_EQ(manager_->InitializeComponents(&ex_, &context2), STATUS_SUCCESS);
  IComponent* component = nullptr;
  ASSERT_EQ(EventBus::EventBus::CreateInstance(context2, &component), STATUS_SUCCESS);
  void* out = nullptr;
  ASSERT_EQ(component->QueryInterface(IEventBus::kInterfaceId, &out), STATUS_SUCCESS);
  component->Release();
  auto* bus2 = static_cast<EventBus::EventBus*>(static_cast<IEventBus*>(out));
  ASSERT_EQ(bus2->InitializeEventBus(
                manager_, capability_, context2, reinterpret_cast<const _EVENTBUS_CONFIGURATION*>(root_.record + 32),
                root_.singletonCount, reinterpret_cast<const _CONFIGURABLE*>(root_.singletons),
                reinterpret_cast<const _EVENT_INFO_MANIFEST*>(root_.record + 110),
                reinterpret_cast<_AGENT_CONFIGURATION*>(const_cast<std::uint8_t*>(config_.Data()))),
            STATUS_SUCCESS);
  // The retired configuration goes: its bus, then its context.
  DestroyBus();
  EXPECT_EQ(manager_->UninitializeComponents(context_), STATUS_SUCCESS);
  context_ = context2;
  bus_ = bus2;
  busInterface_ = bus2;
  using FilterClass = ActivatableClass<BlockAndWaitFilter, kActivationSingleton>;
  ASSERT_EQ(FilterClass::CurrentSingleton(), first) << "the new bus uses the filter the first one created";

  // Even process ids are answered from within their query (blocked), odd ones time out.
  probe_.onDeliver = [&](int receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t) {
    if (receiver != 2) return;
    EXPECT_EQ(context->Bus, busInterface_);
    if (Read(event, kFieldTargetProcessId) % 2 == 0) Answer(Read(event, kFieldWaitId), 1, true);
  };
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> throwers;
  for (int t = 0; t < kThreads; ++t) {
    throwers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) busInterface_->QVThrow(PreBlock(static_cast<std::uint64_t>(t * kEach + i), 9));
    });
  }
  for (std::thread& thrower : throwers) thrower.join();
  const BlockAndWaitCounters c = first->Counters();
  EXPECT_EQ(c.evaluations, static_cast<std::uint32_t>(kThreads * kEach));
  EXPECT_EQ(c.blocked, static_cast<std::uint32_t>(kThreads * kEach / 2));
  EXPECT_EQ(c.timedOut, static_cast<std::uint32_t>(kThreads * kEach / 2));
  const Log log = probe_.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("R3:", 0) == 0; }),
            kThreads * kEach / 2)
      << "one time-out event per unanswered evaluation";
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("R2:", 0) == 0; }),
            kThreads * kEach)
      << "one query per evaluation";
}

}  // namespace

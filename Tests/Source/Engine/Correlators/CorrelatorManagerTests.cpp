#include "Source/Engine/Correlators/CorrelatorManager.h"

#include "Platform/Clock/Clock.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"
#include "Tests/Source/Core/Events/EveryValueType.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Engine/Correlators/ConfigBuilder.h"
#include "Tests/Source/Engine/Correlators/FakeEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace Correlators;
using namespace CorrelatorsTest;

constexpr _QV_EVENT_TYPE kInType = 0x1FFC0001, kOutType = 0x1FFC0002;
constexpr std::uint16_t kUser = 3701, kProc = 3702, kOutUser = 3711, kOutCount = 3712, kOutState = 3713;
constexpr std::uint64_t kId = 0x21;
constexpr std::uint64_t kPass = ~0ull;

constexpr std::uint64_t Route(std::uint64_t id, std::uint16_t lookup, std::uint16_t input) {
  return id << 20 | std::uint64_t{lookup} << 12 | input;
}

ActionModel Act(std::uint16_t kind, std::uint64_t operand, std::uint16_t acc = 0) {
  return ActionModel{kind, 0, kPass, acc, operand};
}

// Inputs: 0 start or count, 1 bump and roll up, 2 end, 3 the timer. States 0, 1, 2.
SpecModel ManagerSpec(std::uint64_t id) {
  SpecModel s;
  s.Id = id;
  s.InstanceTables = 1;
  s.WildcardTables = 1;
  LookupModel byPair;
  byPair.KeyFields = {kUser, kProc};
  byPair.Enlistments = {EnlistmentModel{0, {0}}};
  byPair.Accumulators = 2;
  byPair.CaptureSlots = 1;
  byPair.CaptureSlot = 0;
  byPair.CaptureFields = {kProc};
  LookupModel byUser;
  byUser.KeyFields = {kUser};
  byUser.InstanceTable = 0xFFFF;
  byUser.WildcardTable = 0;
  LookupModel plain;
  plain.KeyFields = {kUser};
  plain.InstanceTable = 0xFFFF;
  s.Lookups = {byPair, byUser, plain};
  s.InputsPerState = 4;
  s.Cells = {1, 0,      0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF,  // state 0
             1, 1,      1, 2,      0, 0xFFFF, 0, 3,       // state 1
             0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF};
  s.ActionLists = {{Act(0, 1), Act(4, 0)}, {Act(0, 1)}, {Act(0, 10, 1), Act(2, 0)}, {Act(2, 0)}};
  RollupModel r;
  r.EventType = kOutType;
  r.Dimensions = {kOutUser, 0, 0};
  r.Accumulators = {kOutCount, 0};
  r.StateField = kOutState;
  s.Rollups = {r};
  s.Timers = {TimerModel{Route(id, 0, 3), 1000, 5}};
  return s;
}

// Answers the stand-in bus that the look-up's context names.
NTSTATUS StandInBus(void* context, std::uint32_t iid, void** out) {
  return static_cast<IEventBus*>(static_cast<EventsTest::ManifestBus*>(context))->QueryInterface(iid, out);
}

class CorrelatorManagerTest : public ::testing::Test {
 protected:
  CorrelatorManagerTest() {
    for (auto [id, type] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {kUser, 4}, {kProc, 4}, {kOutUser, 4}, {kOutCount, 2}, {kOutState, 2}}) {
      bus_.AddField(id, type);
    }
    bus_.AddEventType(kInType, {{kUser, 1, 0}, {kProc, 2, 0}});
    bus_.AddEventType(kOutType, {{kOutUser, 1, kEventFieldOptional}, {kOutCount, 2, 0}, {kOutState, 3, 0}});
    bus_.onThrow = [this](IEvent* e) {
      std::lock_guard<std::mutex> guard(mutex_);
      thrown_.push_back({*static_cast<std::uint32_t*>(e->GetFieldPointer(kOutUser)),
                         *static_cast<std::uint64_t*>(e->GetFieldPointer(kOutCount)),
                         *static_cast<std::uint64_t*>(e->GetFieldPointer(kOutState))});
      changed_.notify_all();
      e->Release();  // the throw handed over the manager's reference, as the real bus takes it
    };
    IComponent* component = nullptr;
    EXPECT_EQ(CorrelatorManagerClass::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    manager_ = CorrelatorManagerClass::CurrentSingleton();
    // The stand-in bus is the process's bus for this manager: timer expirations find it there.
    manager_->SetBusLookup(&StandInBus, &bus_);
    Configure({ManagerSpec(kId)});
  }
  ~CorrelatorManagerTest() override { manager_->AsComponent()->Release(); }

  void Configure(std::vector<SpecModel> specs) {
    built_.push_back(ConfigBuilder::Build(ConfigModel{7, std::move(specs)}).Relocated());
    const std::vector<std::uint8_t>& blob = built_.back();
    ASSERT_EQ(manager_->PrepareSetConfiguration(blob.data(), blob.size(), nullptr, &bus_), STATUS_SUCCESS);
    ASSERT_EQ(manager_->SetConfiguration(blob.data(), blob.size(), nullptr), STATUS_SUCCESS);
  }

  NTSTATUS Send(std::uint16_t lookup, std::uint16_t input, std::uint32_t user, std::uint32_t proc,
                std::uint64_t id = kId) {
    FakeEvent event(kInType);
    event.Set(kUser, &user);
    event.Set(kProc, &proc);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    return manager_->ProcessEvent2(&context, &event, Route(id, lookup, input));
  }

  NTSTATUS State(std::uint32_t user, std::uint32_t proc, std::uint16_t* state) {
    const _COR_FIELD fields[] = {{&user, 4}, {&proc, 4}};
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    return manager_->GetState(&context, kId, 0, 2, fields, state);
  }
  std::uint64_t Accumulator(std::uint32_t user, std::uint32_t proc, std::uint32_t index) {
    const _COR_FIELD fields[] = {{&user, 4}, {&proc, 4}};
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    std::uint64_t value = ~0ull;
    EXPECT_EQ(manager_->GetAccumulator(&context, kId, 0, 2, fields, index, &value), STATUS_SUCCESS);
    return value;
  }
  bool Exists(std::uint32_t user, std::uint32_t proc) {
    const _COR_FIELD fields[] = {{&user, 4}, {&proc, 4}};
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    std::uint8_t exists = 9;
    EXPECT_EQ(manager_->GetTableExists(&context, kId, 0, 2, fields, &exists), STATUS_SUCCESS);
    return exists == 1;
  }

  struct Out {
    std::uint32_t user;
    std::uint64_t count;
    std::uint64_t state;
    bool operator==(const Out&) const = default;
  };
  std::vector<Out> Thrown() {
    std::lock_guard<std::mutex> guard(mutex_);
    return thrown_;
  }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
  EventsTest::ManifestBus bus_;
  CorrelatorManager* manager_ = nullptr;
  std::vector<std::vector<std::uint8_t>> built_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Out> thrown_;
};

TEST_F(CorrelatorManagerTest, ConfigurationChecks) {
  std::vector<std::uint8_t> blob = ConfigBuilder::Build(ConfigModel{}).Bytes;
  EXPECT_EQ(manager_->PrepareSetConfiguration(blob.data(), 13, nullptr, &bus_), kStatusConfigTooSmall);
  blob[0] = 6;
  EXPECT_EQ(manager_->PrepareSetConfiguration(blob.data(), blob.size(), nullptr, &bus_), kStatusConfigBadVersion);
  std::vector<std::uint8_t> bad = ConfigBuilder::Build(ConfigModel{7, {ManagerSpec(kId)}}).Relocated();
  bad[4] = 200;  // more specifications than the blob holds
  EXPECT_EQ(manager_->PrepareSetConfiguration(bad.data(), bad.size(), nullptr, &bus_), kStatusConfigInconsistent);
  EXPECT_EQ(manager_->SetConfiguration(bad.data(), bad.size(), nullptr), kStatusConfigInconsistent);
  void* iface = nullptr;
  EXPECT_EQ(manager_->QueryInterface(33000, &iface), STATUS_SUCCESS);
  EXPECT_EQ(iface, static_cast<ICorrelatorQuery*>(manager_));
  manager_->AsComponent()->Release();
  EXPECT_EQ(manager_->QueryInterface(1234, &iface), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(iface, nullptr);
}

// The bus hands the manager its record alone, while the record's references name data elsewhere in
// the configuration being applied: the references are bounded by that configuration, not by the record.
TEST_F(CorrelatorManagerTest, ARecordMayReferToDataAnywhereInTheConfigurationBeingApplied) {
  const BuiltConfig built = ConfigBuilder::Build(ConfigModel{7, {ManagerSpec(kId + 1)}});
  built_.push_back(built.Relocated(Layout::kConfigSize));
  std::uint8_t* record = built_.back().data() + built.Bytes.size();
  std::memcpy(record, built_.back().data(), Layout::kConfigSize);  // the header, after the data it refers to
  const ConfigurationManager::ConfigReader configuration(built_.back().data(), built_.back().size());
  // Bounded by the record alone its references lie outside it.
  EXPECT_EQ(manager_->PrepareSetConfiguration(record, Layout::kConfigSize, nullptr, &bus_), kStatusConfigInconsistent);
  {
    ConfigurationManager::ApplyingConfigurationScope applying(configuration);
    ASSERT_EQ(manager_->PrepareSetConfiguration(record, Layout::kConfigSize, nullptr, &bus_), STATUS_SUCCESS);
    ASSERT_EQ(manager_->SetConfiguration(record, Layout::kConfigSize, nullptr), STATUS_SUCCESS);
  }
  ASSERT_EQ(Send(0, 0, 7, 70, kId + 1), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 1, 7, 70, kId + 1), STATUS_SUCCESS);
  EXPECT_EQ(Thrown(), (std::vector<Out>{{7, 1, 1}}));
  // A record outside the configuration being applied is bounded by itself.
  const BuiltConfig other = ConfigBuilder::Build(ConfigModel{7, {ManagerSpec(kId + 2)}});
  built_.push_back(other.Relocated());
  const std::vector<std::uint8_t>& own = built_.back();
  ConfigurationManager::ApplyingConfigurationScope applying(configuration);
  EXPECT_EQ(manager_->PrepareSetConfiguration(own.data(), own.size(), nullptr, &bus_), STATUS_SUCCESS);
}

TEST_F(CorrelatorManagerTest, InstancesLiveFromTheirFirstStateToStateZero) {
  EXPECT_EQ(Send(0, 1, 7, 70), STATUS_SUCCESS);  // a zero transition: nothing is made
  EXPECT_FALSE(Exists(7, 70));
  EXPECT_EQ(manager_->ContainerCount(), 1u);
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  std::uint16_t state = 0;
  ASSERT_EQ(State(7, 70, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(Accumulator(7, 70, 0), 2u);
  ASSERT_EQ(Send(0, 1, 7, 70), STATUS_SUCCESS);
  EXPECT_EQ(Thrown(), (std::vector<Out>{{7, 2, 1}}));
  EXPECT_EQ(Accumulator(7, 70, 1), 10u);
  // Ending removes the instance and its timer in the same call.
  ASSERT_EQ(Send(0, 2, 7, 70), STATUS_SUCCESS);
  EXPECT_FALSE(Exists(7, 70));
  EXPECT_EQ(State(7, 70, &state), STATUS_NOT_FOUND);
  // A key naming no configured correlator does nothing.
  EXPECT_EQ(Send(0, 0, 7, 70, 0x99), STATUS_NOT_FOUND);
}

// A receiver of a rolled-up event may send into the manager again on the throwing thread: the throw
// comes after the call let go of its locks, and the inner call works on a heap of its own.
TEST_F(CorrelatorManagerTest, AReceiverMaySendBackFromTheThrow) {
  auto record = bus_.onThrow;
  int inner = 0;
  bus_.onThrow = [&](IEvent* e) {
    record(e);
    if (inner++ == 0) EXPECT_EQ(Send(0, 0, 8, 80), STATUS_SUCCESS);
  };
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 1, 7, 70), STATUS_SUCCESS);  // rolls up, and the receiver sends for (8, 80)
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(Thrown(), (std::vector<Out>{{7, 1, 1}}));
  EXPECT_TRUE(Exists(8, 80));
  EXPECT_EQ(Accumulator(8, 80, 0), 1u);
  // The outer call's heap is free for the next call on this thread.
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  EXPECT_EQ(Accumulator(7, 70, 0), 2u);
  bus_.onThrow = record;
}

TEST_F(CorrelatorManagerTest, QueriesAndTheirFailures) {
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  std::uint32_t user = 7, proc = 70;
  const _COR_FIELD fields[] = {{&user, 4}, {&proc, 4}};
  _EVENTBUS_CONTEXT context{&bus_, nullptr};
  std::uint64_t value = 0;
  EXPECT_EQ(manager_->GetAccumulator(&context, kId, 0, 2, fields, 2, &value), STATUS_INVALID_PARAMETER);
  std::uint16_t state = 0;
  EXPECT_EQ(manager_->GetState(&context, kId, 2, 1, fields, &state), STATUS_INVALID_PARAMETER);  // table 0xFFFF
  std::uint16_t type = 0;
  void* buffer = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(manager_->GetTableData(&context, kId, 0, 2, fields, 0, 0, &type, &buffer, &length), STATUS_SUCCESS);
  EXPECT_EQ(type, 4);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(*static_cast<std::uint32_t*>(buffer), 70u);
  FreePool(buffer);
  EXPECT_EQ(manager_->GetTableData(&context, kId, 0, 2, fields, 1, 0, &type, &buffer, &length),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(manager_->GetTableData(&context, kId, 0, 2, fields, 0, 1, &type, &buffer, &length),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(CorrelatorManagerTest, WildcardLookupsAdvanceEveryEnlistedInstance) {
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 0, 7, 71), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 0, 8, 70), STATUS_SUCCESS);
  ASSERT_EQ(Send(1, 0, 7, 0), STATUS_SUCCESS);  // keyed by the user only
  EXPECT_EQ(Accumulator(7, 70, 0), 2u);
  EXPECT_EQ(Accumulator(7, 71, 0), 2u);
  EXPECT_EQ(Accumulator(8, 70, 0), 1u);
  ASSERT_EQ(Send(1, 2, 7, 0), STATUS_SUCCESS);  // ends both
  EXPECT_FALSE(Exists(7, 70));
  EXPECT_FALSE(Exists(7, 71));
  EXPECT_TRUE(Exists(8, 70));
}

TEST_F(CorrelatorManagerTest, TimersFeedTheirKeyBackAsAnInput) {
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  clock_.WaitForWaiters(1);
  clock_.Advance(Platform::TicksFromMilliseconds(1000));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !thrown_.empty(); }));
  }
  // Input 3 from state 1 rolls up and ends the instance.
  EXPECT_EQ(Thrown()[0], (Out{7, 2, 0}));
  EXPECT_FALSE(Exists(7, 70));
}

TEST_F(CorrelatorManagerTest, AConfigurationSwapKeepsSurvivingCorrelators) {
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 0, 7, 70, kId + 1), STATUS_NOT_FOUND);
  Configure({ManagerSpec(kId), ManagerSpec(kId + 1)});
  ASSERT_EQ(Send(0, 0, 7, 70, kId + 1), STATUS_SUCCESS);
  EXPECT_EQ(manager_->ContainerCount(), 2u);
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  EXPECT_EQ(Accumulator(7, 70, 0), 2u);  // kept across the swap
  Configure({ManagerSpec(kId)});
  EXPECT_EQ(manager_->ContainerCount(), 1u);
  EXPECT_EQ(Accumulator(7, 70, 0), 2u);
  // A surviving container runs the new specification's transitions from the swap on.
  SpecModel counting = ManagerSpec(kId);
  counting.ActionLists[1] = {Act(0, 5)};
  Configure({counting});
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  EXPECT_EQ(Accumulator(7, 70, 0), 7u);
  Configure({});
  EXPECT_EQ(manager_->ContainerCount(), 0u);
  EXPECT_EQ(Send(0, 0, 7, 70), STATUS_NOT_FOUND);
  // Configured again, the id gets a new container: nothing of the destroyed one is found or used.
  Configure({ManagerSpec(kId)});
  std::uint16_t state = 0;
  EXPECT_EQ(State(7, 70, &state), STATUS_NOT_FOUND);
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  EXPECT_EQ(Accumulator(7, 70, 0), 1u);
  EXPECT_EQ(manager_->ContainerCount(), 1u);
}

// A specification of the same id that names more tables gets a container with those tables: its
// lookups find every table they name from the swap on.
TEST_F(CorrelatorManagerTest, ASwapThatAddsTablesGivesTheContainerThoseTables) {
  SpecModel narrow = ManagerSpec(kId);
  narrow.WildcardTables = 0;
  narrow.Lookups = {narrow.Lookups[0]};
  narrow.Lookups[0].Enlistments = {};
  Configure({narrow});
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  Configure({ManagerSpec(kId)});
  ASSERT_EQ(Send(0, 0, 8, 80), STATUS_SUCCESS);  // enlists in the wildcard table it gained
  ASSERT_EQ(Send(0, 0, 8, 81), STATUS_SUCCESS);
  ASSERT_EQ(Send(1, 1, 8, 0), STATUS_SUCCESS);  // through the wildcard table: both roll up
  EXPECT_EQ(Thrown().size(), 2u);
  EXPECT_EQ(Accumulator(8, 80, 1), 10u);
  EXPECT_EQ(Accumulator(8, 81, 1), 10u);
}

// A rollup writes a 64-bit number into accumulator and state fields, the source field's value into a
// copied field, raw bytes into dimension and parameter fields: a configuration naming a field whose type
// does not take that is refused before any event is built.
TEST_F(CorrelatorManagerTest, RollupFieldsMustTakeWhatTheRollupWrites) {
  using namespace EventsTest;
  enum Write { kAccumulator, kState, kCopy, kDimension, kParameter };
  const auto takes = [](Write write, std::uint16_t type) {
    switch (write) {
      case kAccumulator:
      case kState:
        return IsNumber(type);
      case kCopy:
        return type == kFourByteNumber;  // the source, kUser, is one
      case kDimension:
        return IsNumber(type) || type == kCountedString || type == kSizedBuffer;
      case kParameter:  // a tag field takes the parameter's bytes as a tag
        return IsNumber(type) || type == kCountedString || type == kSizedBuffer || type == kTagCollection;
    }
    return false;
  };
  constexpr std::uint16_t kTarget = 3790;
  for (const ValueTypeCase& value : kEveryValueType) {
    bus_.AddField(kTarget, value.Type);
    for (Write write : {kAccumulator, kState, kCopy, kDimension, kParameter}) {
      SpecModel spec = ManagerSpec(kId + 3);
      RollupModel& r = spec.Rollups[0];
      switch (write) {
        case kAccumulator:
          r.Accumulators = {kTarget, 0};
          break;
        case kState:
          r.StateField = kTarget;
          break;
        case kCopy:
          r.Fields = {kTarget, kUser};
          break;
        case kDimension:
          r.Dimensions = {kTarget, 0, 0};
          break;
        case kParameter:
          r.Parameters = {ParameterModel{kTarget, {{1, 2, 3, 4}}}};
          break;
      }
      built_.push_back(ConfigBuilder::Build(ConfigModel{7, {spec}}).Relocated());
      const std::vector<std::uint8_t>& blob = built_.back();
      const bool accepted = takes(write, value.Type);
      EXPECT_EQ(manager_->PrepareSetConfiguration(blob.data(), blob.size(), nullptr, &bus_),
                accepted ? STATUS_SUCCESS : kStatusConfigInconsistent)
          << value.Name << ", write " << write;
      EXPECT_EQ(manager_->SetConfiguration(blob.data(), blob.size(), nullptr),
                accepted ? STATUS_SUCCESS : kStatusConfigInconsistent)
          << value.Name << ", write " << write;
    }
  }
  // The configuration that was accepted last still runs: every rolled-up field reads as it was written.
  Configure({ManagerSpec(kId)});
  ASSERT_EQ(Send(0, 0, 7, 70), STATUS_SUCCESS);
  ASSERT_EQ(Send(0, 1, 7, 70), STATUS_SUCCESS);
  EXPECT_EQ(Thrown(), (std::vector<Out>{{7, 1, 1}}));
}

class CorrelatorManagerConcurrency : public CorrelatorManagerTest {};

// Many threads make the container and their instances at once: one container, no lost count.
TEST_F(CorrelatorManagerConcurrency, RacingCallsMakeOneContainerAndLoseNoCount) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(Send(0, 0, 7, static_cast<std::uint32_t>(i % 3 + (t % 2) * 10)), STATUS_SUCCESS);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(manager_->ContainerCount(), 1u);
  std::uint64_t total = 0;
  for (std::uint32_t p : {0u, 1u, 2u, 10u, 11u, 12u}) total += Accumulator(7, p, 0);
  EXPECT_EQ(total, std::uint64_t{kThreads} * kEach);
}

// Swaps that drop the correlator and bring it back while other threads send events: every call finds
// the container of the configuration it runs under (each thread remembers the last container it found,
// which a swap may have destroyed) and ends with success or "no such correlator".
TEST_F(CorrelatorManagerConcurrency, SwapsWhileEventsFlowReachOnlyLiveContainers) {
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      while (!stop.load()) {
        const NTSTATUS status = Send(0, 0, 7, t);
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_NOT_FOUND) << std::hex << status;
        sent.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    Configure({});
    Configure({ManagerSpec(kId)});
  }
  // Calls have run on the last configuration too before the senders stop.
  const int before = sent.load();
  while (sent.load() < before + 30) std::this_thread::yield();
  stop = true;
  for (std::thread& th : senders) th.join();
  EXPECT_EQ(manager_->ContainerCount(), 1u);
}

// Swaps between two specifications of one surviving correlator whose action lists differ in number,
// length and content (so each swap decodes them anew into storage of another size), while events
// advance live instances and queries read them on other threads. Every step runs one configuration's
// list whole: an instance's count is 1 for its creation plus 1 or 1000 per later event, never a
// mixture, a stale list or freed storage. Under the grown lists each event also starts a timer, so the
// has-timers mark is already set on most steps.
TEST_F(CorrelatorManagerConcurrency, SwapsOfActionListsWhileEventsAndQueriesRun) {
  SpecModel plain = ManagerSpec(kId);
  SpecModel grown = ManagerSpec(kId);
  grown.ActionLists[1] = {Act(0, 1000), Act(4, 0), Act(0, 0), Act(6, 1, 1)};
  for (int extra = 0; extra < 5; ++extra) grown.ActionLists.push_back({Act(0, 7), Act(0, 7)});
  constexpr std::uint32_t kSenders = 3;
  ASSERT_EQ(Send(0, 0, 9, 100), STATUS_SUCCESS);  // the container, made under the first configuration
  std::atomic<bool> stop{false};
  std::atomic<int> steps{0};
  std::vector<std::uint64_t> succeeded(kSenders, 0);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        const NTSTATUS status = Send(0, 0, 9, t);
        EXPECT_EQ(status, STATUS_SUCCESS);
        succeeded[t] += status == STATUS_SUCCESS ? 1 : 0;
        steps.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (std::uint32_t t = 0; t < kSenders; ++t) {
        std::uint16_t state = 0;
        const NTSTATUS status = State(9, t, &state);
        EXPECT_TRUE(status == STATUS_NOT_FOUND || (status == STATUS_SUCCESS && state == 1)) << std::hex << status;
      }
    }
  });
  for (int round = 1; round <= 31; ++round) {
    Configure({round % 2 == 1 ? grown : plain});
    const int before = steps.load();
    while (steps.load() < before + 6) std::this_thread::yield();  // events ran on this configuration
  }
  stop = true;
  for (std::thread& th : threads) th.join();
  for (std::uint32_t t = 0; t < kSenders; ++t) {
    ASSERT_GE(succeeded[t], 1u);
    const std::uint64_t later = succeeded[t] - 1;  // events after the one that made the instance
    const std::uint64_t count = Accumulator(9, t, 0);
    ASSERT_GE(count, 1 + later) << "sender " << t;
    EXPECT_EQ((count - 1 - later) % 999, 0u) << "sender " << t << ": " << count << " after " << later;
    EXPECT_LE((count - 1 - later) / 999, later) << "sender " << t;
    // The last configuration's lists run from now on: they add 1000.
    ASSERT_EQ(Send(0, 0, 9, t), STATUS_SUCCESS);
    EXPECT_EQ(Accumulator(9, t, 0), count + 1000) << "sender " << t;
  }
}

}  // namespace

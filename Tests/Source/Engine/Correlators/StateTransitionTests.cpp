#include "Source/Engine/Correlators/StateTransition.h"

#include "Platform/Clock/Clock.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Engine/Correlators/BusProcessing.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/CorrelatorStatus.h"
#include "Source/Engine/Correlators/ResolvedSpec.h"
#include "Source/Engine/Correlators/Rollup.h"
#include "Source/Engine/Correlators/Timer.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Engine/Correlators/ConfigBuilder.h"
#include "Tests/Source/Engine/Correlators/FakeEvent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// The global allocation functions of this test program, so a test can make one allocation of its own
// thread fail (std::bad_alloc) and drive the engine's out-of-memory paths that use the standard
// containers. Unarmed, they allocate as usual.
namespace {
thread_local std::size_t g_failNew = 0;  // 0: unarmed; n: the n-th allocation from now fails
void* Allocate(std::size_t size) {
  if (g_failNew != 0 && --g_failNew == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* AllocateOrThrow(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace Correlators;
using namespace CorrelatorsTest;

constexpr _QV_EVENT_TYPE kInputType = 0x1FFD0001, kRollupType = 0x1FFD0002;
constexpr std::uint16_t kKey32 = 3601, kOpt64 = 3602, kSmall16 = 3603, kByte = 3604, kWide64 = 3605, kText = 3606,
                        kAbsent = 3607, kNoMeta = 3698;
constexpr std::uint16_t kOutA = 3611, kOutB = 3612, kOutC = 3613, kOutD = 3614, kOutE = 3615, kOutF = 3616,
                        kOutG = 3617, kOutTags = 3618;
constexpr std::uint64_t kPass = ~0ull;

ActionModel Act(std::uint16_t kind, std::uint64_t operand, std::uint16_t acc = 0, std::uint64_t low = 0,
                std::uint64_t high = kPass) {
  return ActionModel{kind, low, high, acc, operand};
}

class CorrelatorStateTransition : public ::testing::Test {
 protected:
  CorrelatorStateTransition() {
    for (auto [id, type] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {kKey32, 4}, {kOpt64, 2}, {kSmall16, 11}, {kByte, 12}, {kWide64, 2}, {kText, 0xA006}, {kAbsent, 4},
             {kOutA, 4}, {kOutB, 4}, {kOutC, 2}, {kOutD, 11}, {kOutE, 2}, {kOutF, 2}, {kOutG, 4}, {kOutTags, 0x8817}}) {
      bus_.AddField(id, type);
    }
    bus_.AddEventType(kInputType, {{kKey32, 1, 0}, {kOpt64, 2, kEventFieldOptional}, {kSmall16, 3, 0}, {kByte, 4, 0},
                                   {kWide64, 5, 0}, {kText, 6, 0}, {kAbsent, 7, kEventFieldOptional}});
    std::vector<_EVENT_FIELD_DATA> out;
    std::uint16_t ordinal = 1;
    for (std::uint16_t id : {kOutA, kOutB, kOutC, kOutD, kOutE, kOutF, kOutG, kOutTags}) {
      out.push_back({id, ordinal++, kEventFieldOptional});
    }
    bus_.AddEventType(kRollupType, out);
    event_.Set(kKey32, &key32_);
    event_.Set(kSmall16, &small16_);
    event_.Set(kByte, &byte_);
    event_.Set(kWide64, &wide64_);
    event_.Set(kText, &text_);
    EXPECT_EQ(heap_.Initialize(nullptr, 4096, NonPagedPool), STATUS_SUCCESS);
    EXPECT_EQ(timer_.Initialize(&NoDelivery, nullptr), STATUS_SUCCESS);
  }
  ~CorrelatorStateTransition() override {
    for (IEvent* e : events_) e->Release();
    if (instance_ != nullptr) {
      timer_.DeleteByCorrelator(instance_);
      FreeCorrelatorInstance(instance_);
    }
  }

  static void NoDelivery(void*, const _QV_EXPIRATION_ITEM*) {}

  // How a step reads the correlator's configuration: the blob's records as they are; resolved and decoded once, as
  // the manager's calls do; or resolved with allocation number `FailAllocation` of the resolving
  // failing (from the first on, until one that is never made), so that what could not be kept is
  // read from the blob.
  struct Reading {
    bool Resolved = false;
    std::size_t FailAllocation = 0;
  };
  // Every way, ending with each allocation of resolving `spec` failing in turn.
  static std::vector<Reading> EveryReading(const SpecModel& spec) {
    std::vector<Reading> readings = {{false, 0}, {true, 0}};
    std::size_t undecoded = 0;
    for (std::size_t failing = 1;; ++failing) {
      BuiltConfig built = ConfigBuilder::Build(ConfigModel{7, {spec}});
      ConfigImage image(built.Bytes.data(), built.Bytes.size(), ConfigImage::References::Offsets);
      ResolvedSpec resolved;
      g_failNew = failing;
      resolved.Build(image, built.Bytes.data() + built.SpecOffsets[0]);
      const bool reached = g_failNew == 0;
      g_failNew = 0;
      if (!reached) break;
      undecoded += resolved.HasDecodedLists() ? 0 : 1;
      readings.push_back({true, failing});
    }
    // Without the action rows, the list table or the decoded actions, the lists are read from the blob.
    EXPECT_GE(undecoded, 3u);
    return readings;
  }
  static std::string Name(const Reading& r) {
    if (!r.Resolved) return " (blob)";
    return r.FailAllocation == 0 ? " (decoded)" : " (allocation " + std::to_string(r.FailAllocation) + " failed)";
  }

  // Lays out `spec`, then makes the instance of the input event through lookup 0 with `state`, the
  // step reading the configuration as `reading` says.
  void Load(SpecModel spec, std::uint16_t state) { Load(std::move(spec), state, Reading{}); }
  void Load(SpecModel spec, std::uint16_t state, Reading reading) {
    built_ = ConfigBuilder::Build(ConfigModel{7, {spec}});
    image_ = std::make_unique<ConfigImage>(built_.Bytes.data(), built_.Bytes.size(), ConfigImage::References::Offsets);
    context_.Heap = &heap_;
    context_.Image = image_.get();
    context_.Spec = built_.Bytes.data() + built_.SpecOffsets[0];
    context_.CorrelatorId = spec.Id;
    context_.Event = &event_;
    context_.Bus = &bus_;
    context_.Timers = &timer_;
    context_.Events = &events_;
    context_.Resolved = nullptr;
    if (reading.Resolved) {
      resolved_ = std::make_unique<ResolvedSpec>();
      g_failNew = reading.FailAllocation;
      resolved_->Build(*image_, context_.Spec);
      g_failNew = 0;
      context_.Resolved = resolved_.get();
    }
    const std::uint8_t ids[] = {kKey32 & 0xFF, kKey32 >> 8, kOpt64 & 0xFF, kOpt64 >> 8};
    _QV_CORRELATOR_TUPLE* key = nullptr;
    ASSERT_EQ(BusProcessing::CreateAndInitializeTupleByEvent(&heap_, &bus_, &event_, 0, 2, ids, &key), STATUS_SUCCESS);
    ASSERT_EQ(CreateCorrelatorInstance(key, 2, 2, &instance_), STATUS_SUCCESS);
    QvTupleFree(&heap_, key);
    instance_->State = state;
  }

  static SpecModel BaseSpec() {
    SpecModel s;
    s.Id = 0x33;
    LookupModel lookup;
    lookup.KeyFields = {kKey32, kOpt64};
    lookup.Accumulators = 2;
    lookup.CaptureSlots = 2;
    lookup.CaptureFields = {kSmall16, kKey32};
    s.Lookups = {lookup};
    s.InputsPerState = 2;
    // State 0: input 0 -> state 1 with list 0, input 1 stays in 0 with nothing. States 1..3 lead to 0.
    s.Cells = {1, 0, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF};
    s.Timers = {TimerModel{0x33ull << 20 | 1, 5000, 7}, TimerModel{0x33ull << 20 | 1, 9000, 8}};
    return s;
  }

  NTSTATUS Run(std::uint16_t input = 0) {
    context_.Input = input;
    return StateTransition(context_).Activate(instance_);
  }

  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
  EventsTest::ManifestBus bus_;
  FakeEvent event_{kInputType};
  std::uint32_t key32_ = 7;
  std::uint16_t small16_ = 0xFFFF;
  std::uint8_t byte_ = 0xFE;
  std::uint64_t wide64_ = 0x8000000000000001ull;
  char16_t chars_[2] = {u'h', u'i'};
  UNICODE_STRING text_{4, 4, chars_};
  Utils::LocalHeap heap_;
  Timer timer_;
  BuiltConfig built_;
  std::unique_ptr<ConfigImage> image_;
  std::unique_ptr<ResolvedSpec> resolved_;
  _QV_LOCAL_CONTEXT context_;
  std::vector<IEvent*> events_;
  _QV_CORRELATOR_INSTANCE* instance_ = nullptr;
};

TEST_F(CorrelatorStateTransition, NextStateFirstThenActionsInOrderWithGuards) {
  SpecModel s = BaseSpec();
  s.ActionLists = {{Act(0, 5), Act(1, 3), Act(0, 100, 0, 1000)}};
  for (const Reading& reading : EveryReading(s)) {
    Load(s, 0, reading);
    ASSERT_EQ(Run(), STATUS_SUCCESS) << Name(reading);
    EXPECT_EQ(instance_->State, 3) << Name(reading);
    EXPECT_EQ(instance_->Accumulators[0], 5u) << Name(reading);
    FreeCorrelatorInstance(instance_);
    instance_ = nullptr;
  }
}

TEST_F(CorrelatorStateTransition, ActionKindsOnTheAccumulator) {
  struct Case {
    const char* name;
    std::vector<ActionModel> actions;
    std::uint64_t start;
    NTSTATUS expected;
    std::uint64_t result;
  };
  const std::vector<Case> cases = {
      {"add wraps", {Act(0, 2)}, kPass, STATUS_SUCCESS, 1},
      {"subtract wraps", {Act(8, 2)}, 1, STATUS_SUCCESS, kPass},
      {"set", {Act(6, 42)}, 9, STATUS_SUCCESS, 42},
      {"copy a 2-byte field unsigned", {Act(7, kSmall16)}, 0, STATUS_SUCCESS, 0xFFFF},
      {"copy a 1-byte field", {Act(7, kByte)}, 0, STATUS_SUCCESS, 0xFE},
      {"copy a 4-byte field", {Act(7, kKey32)}, 0, STATUS_SUCCESS, 7},
      {"copy an 8-byte field", {Act(7, kWide64)}, 0, STATUS_SUCCESS, 0x8000000000000001ull},
      {"copy a string field", {Act(7, kText)}, 3, kStatusFieldUnusable, 3},
      {"copy a field without metadata", {Act(7, kNoMeta)}, 3, kStatusFieldUnusable, 3},
      {"copy an absent field", {Act(7, kAbsent)}, 3, STATUS_INVALID_PARAMETER, 3},
      {"guard below skips", {Act(0, 1, 0, 10, 20)}, 9, STATUS_SUCCESS, 9},
      {"guard above skips", {Act(0, 1, 0, 10, 20)}, 21, STATUS_SUCCESS, 21},
      {"guard bounds are inclusive", {Act(0, 1, 0, 10, 20), Act(0, 1, 0, 10, 20)}, 10, STATUS_SUCCESS, 12},
      {"accumulator beyond the instance", {Act(0, 1, 2)}, 0, STATUS_INVALID_PARAMETER, 0},
      {"unknown kind", {Act(9, 1)}, 0, STATUS_UNSUCCESSFUL, 0},
      {"a failure stops the list", {Act(0, 1), Act(7, kAbsent), Act(0, 1)}, 0, STATUS_INVALID_PARAMETER, 1},
  };
  for (const Case& c : cases) {
    SpecModel s = BaseSpec();
    s.ActionLists = {{Act(1, 1)}, c.actions};  // the case's list second: its decoded actions start later
    s.Cells[1] = 1;
    for (const Reading& reading : EveryReading(s)) {
      Load(s, 0, reading);
      instance_->Accumulators[0] = c.start;
      EXPECT_EQ(Run(), c.expected) << c.name << Name(reading);
      EXPECT_EQ(instance_->Accumulators[0], c.result) << c.name << Name(reading);
      FreeCorrelatorInstance(instance_);
      instance_ = nullptr;
    }
  }
}

TEST_F(CorrelatorStateTransition, GuardCodesAreReportedPerAction) {
  SpecModel s = BaseSpec();
  Load(s, 0);
  auto action = [](ActionModel m) {
    std::vector<std::uint8_t> bytes(Layout::kActionSize);
    std::memcpy(bytes.data() + Layout::kActionKind, &m.Kind, 2);
    std::memcpy(bytes.data() + Layout::kActionGuardLow, &m.GuardLow, 8);
    std::memcpy(bytes.data() + Layout::kActionGuardHigh, &m.GuardHigh, 8);
    std::memcpy(bytes.data() + Layout::kActionAccumulator, &m.Accumulator, 2);
    std::memcpy(bytes.data() + Layout::kActionOperand, &m.Operand, 8);
    return bytes;
  };
  instance_->Accumulators[1] = 50;
  StateTransition step(context_);
  EXPECT_EQ(step.ProcessAction(action(Act(0, 1, 1, 51)).data(), instance_), kStatusGuardBelow);
  EXPECT_EQ(step.ProcessAction(action(Act(0, 1, 1, 0, 49)).data(), instance_), kStatusGuardAbove);
  EXPECT_EQ(step.ProcessAction(action(Act(0, 1, 1, 50, 50)).data(), instance_), STATUS_SUCCESS);
  EXPECT_EQ(instance_->Accumulators[1], 51u);
}

TEST_F(CorrelatorStateTransition, ZeroTransitionsAndInputsBeyondTheRow) {
  SpecModel s = BaseSpec();
  s.ActionLists = {{Act(0, 1)}};
  Load(s, 0);
  context_.Input = 1;
  EXPECT_TRUE(StateTransition(context_).IsThisZeroTransition(0));
  EXPECT_FALSE(StateTransition(context_).IsThisZeroTransition(1));
  context_.Input = 0;
  EXPECT_FALSE(StateTransition(context_).IsThisZeroTransition(0));
  EXPECT_EQ(Run(2), STATUS_INVALID_PARAMETER);
}

TEST_F(CorrelatorStateTransition, CaptureKeepsOrReplacesBySpecificationFlag) {
  for (const bool recapture : {false, true}) {
    SpecModel s = BaseSpec();
    s.Flags = recapture ? Layout::kSpecFlagRecapture : 0;
    s.ActionLists = {{Act(3, 1)}};
    Load(s, 0);
    ASSERT_EQ(Run(), STATUS_SUCCESS);
    _QV_CORRELATOR_TUPLE* first = instance_->CaptureSlots[1];
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->DimensionCount, 2);
    EXPECT_EQ(first->TableIndex, 0);
    small16_ = 0x1234;
    instance_->State = 0;
    ASSERT_EQ(Run(), STATUS_SUCCESS);
    std::uint16_t captured = 0;
    ASSERT_EQ(QvTupleGetDimensionData(instance_->CaptureSlots[1], 0, &captured, 2), STATUS_SUCCESS);
    EXPECT_EQ(captured, recapture ? 0x1234 : 0xFFFF) << recapture;
    small16_ = 0xFFFF;
    // On a timer expiration there is no event: the capture fails and the slot stays as it was.
    const _QV_CORRELATOR_TUPLE* kept = instance_->CaptureSlots[1];
    context_.Event = nullptr;
    instance_->State = 0;
    EXPECT_EQ(Run(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(instance_->CaptureSlots[1], kept);
    FreeCorrelatorInstance(instance_);
    instance_ = nullptr;
  }
}

TEST_F(CorrelatorStateTransition, TimersStartAndCancelByTimerId) {
  SpecModel s = BaseSpec();
  s.ActionLists = {{Act(4, 0), Act(4, 1), Act(4, 0), Act(5, 99), Act(5, 7)}};
  Load(s, 0);
  ASSERT_EQ(Run(), STATUS_SUCCESS);
  EXPECT_NE(instance_->Flags & kInstanceHasTimers, 0u);
  // Three started, the first with id 7 cancelled; cancelling id 99 changed nothing.
  std::size_t pending = 0;
  for (LIST_ENTRY* l = instance_->Timers.Flink; l != &instance_->Timers; l = l->Flink) ++pending;
  EXPECT_EQ(pending, 2u);
  EXPECT_EQ(timer_.GetCurrentExpirationTime(), Timer::QuerySystemTime() + Platform::TicksFromMilliseconds(5000));
}

TEST_F(CorrelatorStateTransition, RollupBuildsItsEventAndSkipsWhatIsMissing) {
  SpecModel s = BaseSpec();
  RollupModel r;
  r.EventType = kRollupType;
  r.Dimensions = {kOutA, 0, 0, kOutB, 1, 0, kOutC, 0, 1};  // key dim 0; empty slot 0; the sentinel
  r.Fields = {kOutD, kSmall16, kOutG, kAbsent};
  r.Accumulators = {kOutE, 1};
  r.StateField = kOutF;
  r.Parameters = {ParameterModel{kOutG, {{1, 2, 3, 4}}}, ParameterModel{kOutTags, {{1}, {2, 0, 0, 0, 3}}}};
  s.Rollups = {r};
  s.ActionLists = {{Act(6, 77, 1), Act(2, 0)}};
  Load(s, 0);
  ASSERT_EQ(Run(), STATUS_SUCCESS);
  ASSERT_EQ(events_.size(), 1u);
  IEvent* e = events_[0];
  EXPECT_EQ(e->GetEventType(), kRollupType);
  ASSERT_NE(e->GetFieldPointer(kOutA), nullptr);
  EXPECT_EQ(*static_cast<std::uint32_t*>(e->GetFieldPointer(kOutA)), 7u);
  EXPECT_EQ(e->GetFieldPointer(kOutB), nullptr);
  EXPECT_EQ(e->GetFieldPointer(kOutC), nullptr);
  EXPECT_EQ(*static_cast<std::uint16_t*>(e->GetFieldPointer(kOutD)), 0xFFFF);
  EXPECT_EQ(*static_cast<std::uint64_t*>(e->GetFieldPointer(kOutE)), 77u);
  EXPECT_EQ(*static_cast<std::uint64_t*>(e->GetFieldPointer(kOutF)), 1u);
  EXPECT_EQ(*static_cast<std::uint32_t*>(e->GetFieldPointer(kOutG)), 0x04030201u);
  auto* tags = *static_cast<Tags::ITagCollection**>(e->GetFieldPointer(kOutTags));
  ASSERT_NE(tags, nullptr);
}

TEST_F(CorrelatorStateTransition, RollupFailures) {
  struct Case {
    const char* name;
    RollupModel rollup;
    bool timerInput;
    NTSTATUS expected;
  };
  RollupModel unknownParam{kRollupType, {}, {}, {ParameterModel{kNoMeta, {{1}}}}, {}, 0xFFFF};
  RollupModel longTag{kRollupType, {}, {}, {ParameterModel{kOutTags, {std::vector<std::uint8_t>(9, 1)}}}, {}, 0xFFFF};
  RollupModel fieldItems{kRollupType, {}, {kOutD, kSmall16}, {}, {}, 0xFFFF};
  const std::vector<Case> cases = {
      {"unknown parameter field", unknownParam, false, kStatusUnknownParameterField},
      {"tag longer than 8 bytes", longTag, false, kStatusFieldUnusable},
      {"field items on a timer input", fieldItems, true, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SpecModel s = BaseSpec();
    s.Rollups = {c.rollup};
    s.ActionLists = {{Act(0, 1), Act(2, 0)}};
    Load(s, 0);
    if (c.timerInput) context_.Event = nullptr;
    EXPECT_EQ(Run(), c.expected) << c.name;
    EXPECT_EQ(instance_->Accumulators[0], 1u) << c.name;
    EXPECT_TRUE(events_.empty()) << c.name;
    FreeCorrelatorInstance(instance_);
    instance_ = nullptr;
  }
}

}  // namespace

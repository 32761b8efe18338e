#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <tuple>
#include <vector>

#include "NtCompat/SizedBuffer.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/IUidState.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Tests/Source/Core/Events/ManyFieldsEvent.h"
#include "Tests/Source/Core/Events/TestFields.h"

namespace {

using namespace EventsTest;

constexpr NTSTATUS kDuplicate = QvStatus(0xE003000E);

class Populator : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = Com::ActiveComponentCount();
    ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (event_ != nullptr) event_->Release();
    if (populator_ != nullptr) {
      EXPECT_EQ(populator_->Release(), 0u);
    }
    EXPECT_EQ(Com::ActiveComponentCount(), baseline_);
  }
  // A test-type populator with its two required fields set.
  void SetRequired() {
    ASSERT_EQ(populator_->SetEventType(kTestType, bus_.get()), STATUS_SUCCESS);
    ASSERT_EQ(populator_->SetFieldData(kStringField, &name_.string), STATUS_SUCCESS);
    ASSERT_EQ(populator_->SetFieldData(kU32Field, &u32_), STATUS_SUCCESS);
  }

  TestBus bus_;
  IPopulateEvent* populator_ = nullptr;
  IEvent* event_ = nullptr;
  Utf16 name_{u"name"};
  std::uint32_t u32_ = 0xCAFE;
  std::uint32_t baseline_ = 0;
};

TEST_F(Populator, AnswersItsInterfacesAndHandsOutIEventOnCompletion) {
  void* out = nullptr;
  for (std::uint32_t iid : {1000u, 1010u, 1017u}) {
    ASSERT_EQ(populator_->QueryInterface(iid, &out), STATUS_SUCCESS) << iid;
    static_cast<IComponent*>(out)->Release();
  }
  EXPECT_EQ(populator_->QueryInterface(1008, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  SetRequired();
  ASSERT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);
  EXPECT_EQ(event_->GetEventType(), kTestType);
  EXPECT_EQ(*static_cast<std::uint32_t*>(event_->GetFieldPointer(kEventTypeFieldId)), kTestType);
  EXPECT_TRUE(event_->IsSyntheticEvent());
  EXPECT_EQ(event_->Marshal(), STATUS_SUCCESS);
  EXPECT_EQ(populator_->GetPopulatedEventType(), kTestType);
  EXPECT_EQ(ToU16(static_cast<const UNICODE_STRING*>(event_->GetFieldPointer(kStringField))), u"name");
  EXPECT_EQ(populator_->GetFieldData(kU32Field), event_->GetFieldPointer(kU32Field));
  // The event outlives the populator's own reference.
  EXPECT_EQ(populator_->Release(), 1u);
  populator_ = nullptr;
  EXPECT_EQ(*static_cast<std::uint32_t*>(event_->GetFieldPointer(kU32Field)), 0xCAFEu);
}

TEST_F(Populator, RefusesWhatTheTypeOrTheManifestDoesNotAllow) {
  const std::uint64_t value = 1;
  IComponent* reference = nullptr;
  EXPECT_EQ(populator_->SetFieldData(kU32Field, &u32_), STATUS_UNSUCCESSFUL);  // no type yet
  EXPECT_EQ(populator_->EventCompleted(&event_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(populator_->SetEventType(kUnknownType, bus_.get()), STATUS_NOT_FOUND);
  ASSERT_EQ(populator_->SetEventType(kTestType, bus_.get()), STATUS_SUCCESS);
  struct Case {
    const char* what;
    std::uint16_t field;
    const void* value;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"field not listed for the type", kUnlistedField, &value, STATUS_NOT_FOUND},
      {"field absent from the manifest", kAbsentField, &value, STATUS_NOT_FOUND},
      {"type of size 0", kNoSizeField, &value, QvStatus(0xE0000009)},
      {"0x0800 word other than 0x8817", kBadReferenceField, &reference, STATUS_UNSUCCESSFUL},
      {"null value of a required field", kU32Field, nullptr, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(populator_->SetFieldData(c.field, c.value), c.status) << c.what;
    EXPECT_EQ(populator_->GetFieldData(c.field), nullptr) << c.what;
  }
}

TEST_F(Populator, ASecondValueIsRefusedAndTheFirstStays) {
  SetRequired();
  const std::uint32_t other = 1;
  Utf16 otherName(u"other");
  EXPECT_EQ(populator_->SetFieldData(kU32Field, &other), kDuplicate);
  EXPECT_EQ(populator_->SetFieldData(kStringField, &otherName.string), kDuplicate);
  EXPECT_EQ(*static_cast<std::uint32_t*>(populator_->GetFieldData(kU32Field)), 0xCAFEu);
  EXPECT_EQ(ToU16(static_cast<const UNICODE_STRING*>(populator_->GetFieldData(kStringField))), u"name");
}

TEST_F(Populator, NullOptionalFieldStaysAbsentAndMissingRequiredFieldFailsCompletion) {
  ASSERT_EQ(populator_->SetEventType(kTestType, bus_.get()), STATUS_SUCCESS);
  EXPECT_EQ(populator_->SetFieldData(kU64Field, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(populator_->GetFieldData(kU64Field), nullptr);
  ASSERT_EQ(populator_->SetFieldData(kStringField, &name_.string), STATUS_SUCCESS);
  EXPECT_EQ(populator_->EventCompleted(&event_), STATUS_NOT_FOUND);  // kU32Field is required
  EXPECT_EQ(event_, nullptr);
  ASSERT_EQ(populator_->SetFieldData(kU32Field, &u32_), STATUS_SUCCESS);
  EXPECT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);
  // The optional field can still be set later, once.
  const std::uint64_t later = 5;
  EXPECT_EQ(populator_->SetFieldData(kU64Field, &later), STATUS_SUCCESS);
}

// Setting the type again starts from no fields: what the first type's fields counted as present must not
// let completion skip its search for a missing required field.
TEST_F(Populator, ASecondSetTypeForgetsTheFieldsBefore) {
  constexpr _QV_EVENT_TYPE kThreeFields = 0x1FFF0010;
  bus_->AddEventType(kThreeFields,
                     {{kStringField, 1, kRequired}, {kU32Field, 2, kOptional}, {kU64Field, 3, kOptional}});
  const std::uint64_t u64 = 9;
  ASSERT_EQ(populator_->SetEventType(kThreeFields, bus_.get()), STATUS_SUCCESS);
  ASSERT_EQ(populator_->SetFieldData(kU32Field, &u32_), STATUS_SUCCESS);
  ASSERT_EQ(populator_->SetFieldData(kU64Field, &u64), STATUS_SUCCESS);
  ASSERT_EQ(populator_->SetEventType(kThreeFields, bus_.get()), STATUS_SUCCESS);
  EXPECT_EQ(populator_->GetFieldData(kU64Field), nullptr);
  ASSERT_EQ(populator_->SetFieldData(kU32Field, &u32_), STATUS_SUCCESS);
  EXPECT_EQ(populator_->EventCompleted(&event_), STATUS_NOT_FOUND);  // the required string is missing
  ASSERT_EQ(populator_->SetFieldData(kStringField, &name_.string), STATUS_SUCCESS);
  EXPECT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);
}

// Completion skips its search for a missing required field only when every listed field is present, so
// no call that stores nothing may count as storing, and no field may count twice. Each case leaves both
// optional fields set (some after a refused or empty attempt) and the required string unset.
TEST_F(Populator, NoRefusedOrEmptyOrForeignFieldCountsTowardsCompletion) {
  constexpr _QV_EVENT_TYPE kOneRequired = 0x1FFF0012;
  bus_->AddEventType(kOneRequired,
                     {{kStringField, 1, kRequired}, {kU32Field, 2, kOptional}, {kBufferField, 3, kOptional}});
  // Another bus whose list for the type names a field this event's list lacks.
  TestBus other;
  other->AddEventType(kOneRequired, {{kU64Field, 1, kOptional}});
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  const _SIZED_BUFFER buffer{sizeof bytes, bytes};
  const _SIZED_BUFFER noBytes{sizeof bytes, nullptr};
  const std::uint64_t u64 = 8;
  using Step = NTSTATUS (*)(IPopulateEvent*, IEnhanceEvent*, IEventBus*, const void*);
  struct Case {
    const char* what;
    std::vector<std::tuple<Step, const void*, NTSTATUS>> steps;
    bool slotsLeft;  // whether the string can still be set afterwards
  };
  const Step setU32 = [](IPopulateEvent* p, IEnhanceEvent*, IEventBus*, const void* v) {
    return p->SetFieldData(kU32Field, v);
  };
  const Step setBuffer = [](IPopulateEvent* p, IEnhanceEvent*, IEventBus*, const void* v) {
    return p->SetFieldData(kBufferField, v);
  };
  const Step rawU32Wrong = [](IPopulateEvent* p, IEnhanceEvent*, IEventBus*, const void* v) {
    return p->SetFieldDataRaw(kU32Field, v, 8);
  };
  const Step enhanceU64 = [](IPopulateEvent*, IEnhanceEvent* e, IEventBus* b, const void* v) {
    return e->EnhanceFieldData(b, kU64Field, v);
  };
  const Step setUnlisted = [](IPopulateEvent* p, IEnhanceEvent*, IEventBus*, const void* v) {
    return p->SetFieldData(kUnlistedField, v);
  };
  const std::vector<Case> cases = {
      {"empty optional value, then the value",
       {{setU32, nullptr, STATUS_SUCCESS}, {setU32, &u32_, STATUS_SUCCESS}, {setBuffer, &buffer, STATUS_SUCCESS}},
       true},
      {"a second value refused",
       {{setU32, &u32_, STATUS_SUCCESS}, {setU32, &u32_, kDuplicate}, {setBuffer, &buffer, STATUS_SUCCESS}},
       true},
      {"a raw value of the wrong size refused",
       {{rawU32Wrong, &u64, STATUS_INVALID_PARAMETER},
        {setU32, &u32_, STATUS_SUCCESS},
        {setBuffer, &buffer, STATUS_SUCCESS}},
       true},
      {"a buffer without bytes refused",
       {{setBuffer, &noBytes, STATUS_INVALID_PARAMETER},
        {setBuffer, &buffer, STATUS_SUCCESS},
        {setU32, &u32_, STATUS_SUCCESS}},
       true},
      {"a field not listed refused",
       {{setUnlisted, &u32_, STATUS_NOT_FOUND}, {setU32, &u32_, STATUS_SUCCESS}, {setBuffer, &buffer, STATUS_SUCCESS}},
       true},
      {"a field only another bus lists",
       {{enhanceU64, &u64, STATUS_SUCCESS}, {setU32, &u32_, STATUS_SUCCESS}, {setBuffer, &buffer, STATUS_SUCCESS}},
       false},
  };
  for (const Case& c : cases) {
    IPopulateEvent* populator = nullptr;
    ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    ASSERT_EQ(populator->SetEventType(kOneRequired, bus_.get()), STATUS_SUCCESS);
    IEnhanceEvent* enhancer = nullptr;
    ASSERT_EQ(populator->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer)),
              STATUS_SUCCESS);
    for (const auto& [step, value, status] : c.steps)
      EXPECT_EQ(step(populator, enhancer, other.get(), value), status) << c.what;
    enhancer->Release();
    IEvent* event = nullptr;
    EXPECT_EQ(populator->EventCompleted(&event), STATUS_NOT_FOUND) << c.what;  // the string is missing
    EXPECT_EQ(event, nullptr) << c.what;
    if (event != nullptr) event->Release();
    event = nullptr;
    if (c.slotsLeft) {
      EXPECT_EQ(populator->SetFieldData(kStringField, &name_.string), STATUS_SUCCESS) << c.what;
      EXPECT_EQ(populator->EventCompleted(&event), STATUS_SUCCESS) << c.what;
      if (event != nullptr) event->Release();
    }
    populator->Release();
  }
}

TEST_F(Populator, RawValuesBuildDescriptors) {
  ASSERT_EQ(populator_->SetEventType(kTestType, bus_.get()), STATUS_SUCCESS);
  const char16_t text[] = u"xyz";
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(populator_->SetFieldDataRaw(kStringField, text, 0x10000), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(populator_->SetFieldDataRaw(kU64Field, bytes, 3), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(populator_->SetFieldDataRaw(kStringField, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(populator_->SetFieldDataRaw(kBufferField, bytes, 3), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<const UNICODE_STRING*>(populator_->GetFieldData(kStringField))->Length, 0);
  const auto* sized = static_cast<const _SIZED_BUFFER*>(populator_->GetFieldData(kBufferField));
  ASSERT_EQ(sized->Length, 3u);
  EXPECT_NE(sized->Buffer, bytes);  // a copy
  EXPECT_EQ(std::memcmp(sized->Buffer, bytes, 3), 0);
}

TEST_F(Populator, FastPopulateSetsThePairsAndCompletes) {
  const std::uint8_t u8 = 9;
  ASSERT_EQ(populator_->FastPopulate(kTestType, bus_.get(), &event_, kStringField, &name_.string, kU32Field, &u32_,
                                     kU8Field, &u8, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(*static_cast<std::uint8_t*>(event_->GetFieldPointer(kU8Field)), 9);
}

// Look-ups start where the last one ended; whatever order fields are asked for in, each is found and
// an absent one is not, wherever the previous look-up left off.
TEST_F(Populator, FieldsAreFoundInWhateverOrderTheyAreAskedFor) {
  const std::uint8_t u8 = 9;
  ASSERT_EQ(populator_->FastPopulate(kTestType, bus_.get(), &event_, kStringField, &name_.string, kU32Field, &u32_,
                                     kU8Field, &u8, 0),
            STATUS_SUCCESS);
  const std::uint16_t asks[] = {kU8Field,  kStringField, kU64Field, kU32Field, kU32Field, kStringField,
                                kU64Field, kU8Field,     kU32Field, kU64Field, kU8Field,  kU8Field};
  for (std::size_t i = 0; i < std::size(asks); ++i) {
    const void* value = event_->GetFieldPointer(asks[i]);
    switch (asks[i]) {
      case kStringField:
        ASSERT_NE(value, nullptr) << "ask " << i;
        EXPECT_EQ(ToU16(static_cast<const UNICODE_STRING*>(value)), u"name") << "ask " << i;
        break;
      case kU32Field:
        ASSERT_NE(value, nullptr) << "ask " << i;
        EXPECT_EQ(*static_cast<const std::uint32_t*>(value), 0xCAFEu) << "ask " << i;
        break;
      case kU8Field:
        ASSERT_NE(value, nullptr) << "ask " << i;
        EXPECT_EQ(*static_cast<const std::uint8_t*>(value), 9) << "ask " << i;
        break;
      default:
        EXPECT_EQ(value, nullptr) << "ask " << i << ": a field never set";
    }
  }
}

TEST_F(Populator, FastPopulateStopsAtTheFirstFailedPair) {
  const std::uint8_t u8 = 9;
  EXPECT_EQ(populator_->FastPopulate(kTestType, bus_.get(), &event_, kStringField, &name_.string, kU32Field, &u32_,
                                     kUnlistedField, &u32_, kU8Field, &u8, 0),
            STATUS_NOT_FOUND);
  EXPECT_EQ(event_, nullptr);
  EXPECT_EQ(populator_->GetFieldData(kU8Field), nullptr);
}

TEST_F(Populator, HookEventsStartWithTimeStampUidAndZero) {
  Platform::ManualClock clock(Platform::TicksFromSeconds(1), timespec{1'600'000'000, 5'000});
  Platform::ScopedCurrentClock scoped(clock);
  Utf16 text(u"t");
  ASSERT_EQ(populator_->FastPopulateHookEventWithContext(kHookType, bus_.get(), nullptr, nullptr, nullptr, &event_,
                                                         kStringField, &text.string, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(*static_cast<std::uint64_t*>(event_->GetFieldPointer(1)),
            1'600'000'000ull * 10'000'000 + 50 + 116444736000000000ull);
  EXPECT_EQ(*static_cast<std::uint64_t*>(event_->GetFieldPointer(2)), 0u);
  EXPECT_EQ(*static_cast<std::uint64_t*>(event_->GetFieldPointer(3)), 0u);
  EXPECT_NE(event_->GetFieldPointer(kStringField), nullptr);

  IPopulateEvent* second = nullptr;
  ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &second), STATUS_SUCCESS);
  IEvent* hook = nullptr;
  EXPECT_EQ(second->FastPopulateHookEvent(kHookType, bus_.get(), nullptr, &hook, 0), STATUS_SUCCESS);
  ASSERT_NE(hook, nullptr);
  hook->Release();
  second->Release();
}

// A situational model that knows one identity.
class OneUid final : public QVComponent<SituationalModel::IUidState> {
 public:
  OneUid() : QVComponent(nullptr) {}
  NTSTATUS GetUidForId(std::uint16_t kind, _QV_EVENT_TYPE type, std::uint64_t context, std::uint64_t* uid) override {
    asked = {kind, type, context};
    if (context != 77) return STATUS_UNSUCCESSFUL;
    *uid = 0xABCDEF;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetIdForUid(std::uint16_t, std::uint64_t, SituationalModel::_ID_STATE*) override {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS PropagateUid(std::uint16_t, _QV_EVENT_TYPE, std::uint64_t, std::uint64_t, std::uint64_t*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS AcceptUid(std::uint16_t, _QV_EVENT_TYPE, std::uint64_t, std::uint64_t*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  std::tuple<std::uint16_t, _QV_EVENT_TYPE, std::uint64_t> asked{};
};

TEST_F(Populator, HookEventsCarryTheSituationalModelsUidOrZero) {
  OneUid uids;
  for (const auto& [context, expected] :
       std::vector<std::pair<std::uintptr_t, std::uint64_t>>{{77, 0xABCDEF}, {78, 0}}) {
    IPopulateEvent* populator = nullptr;
    ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    IEvent* hook = nullptr;
    Utf16 text(u"t");
    ASSERT_EQ(
        populator->FastPopulateHookEventWithContext(kHookType, bus_.get(), &uids, reinterpret_cast<void*>(context),
                                                    nullptr, &hook, kStringField, &text.string, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(*static_cast<std::uint64_t*>(hook->GetFieldPointer(2)), expected);
    EXPECT_EQ(uids.asked, std::make_tuple(std::uint16_t{2}, kHookType, std::uint64_t{context}));
    hook->Release();
    populator->Release();
  }
}

TEST_F(Populator, ReferencesAreHeldOnceAndReleasedWithTheEvent) {
  CountedComponent tags;
  IComponent* tagsPointer = &tags;
  SetRequired();
  ASSERT_EQ(populator_->SetFieldData(kTagField, &tagsPointer), STATUS_SUCCESS);
  EXPECT_EQ(populator_->SetFieldData(kTagField, &tagsPointer), kDuplicate);
  EXPECT_EQ(tags.count(), 2u);
  ASSERT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);
  populator_->Release();
  populator_ = nullptr;
  EXPECT_EQ(tags.count(), 2u);
  event_->Release();
  event_ = nullptr;
  EXPECT_EQ(tags.count(), 1u);
}

TEST_F(Populator, ACompletedEventKeepsItsTypeAndSlots) {
  SetRequired();
  ASSERT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);
  const void* before = event_->GetFieldPointer(kU32Field);
  EXPECT_EQ(populator_->SetEventType(kEmptyType, bus_.get()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(event_->GetEventType(), kTestType);
  EXPECT_EQ(event_->GetFieldPointer(kU32Field), before);
}

TEST_F(Populator, EnhancementLooksTheFieldListUpFromTheGivenBus) {
  SetRequired();
  ASSERT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);
  IEnhanceEvent* enhancer = nullptr;
  ASSERT_EQ(event_->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer)), STATUS_SUCCESS);
  const std::uint64_t u64 = 77;
  const std::uint16_t u16 = 3;
  EXPECT_EQ(enhancer->EnhanceFields(bus_.get(), kU64Field, &u64, kU16Field, &u16, 0), STATUS_SUCCESS);
  EXPECT_EQ(enhancer->EnhanceFieldData(bus_.get(), kUnlistedField, &u16), STATUS_NOT_FOUND);
  EXPECT_EQ(enhancer->EnhanceFieldData(bus_.get(), kU64Field, &u16), kDuplicate);
  EXPECT_EQ(enhancer->EnhanceFieldDataRaw(bus_.get(), kBufferField, "ab", 2), STATUS_SUCCESS);

  enhancer->Release();
}

TEST_F(Populator, EnhancementBeyondTheSlotsTheEventWasSizedForIsRefused) {
  ASSERT_EQ(populator_->SetEventType(kEmptyType, bus_.get()), STATUS_SUCCESS);
  ASSERT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);
  // Another bus whose manifest lists a field for the type: the event has no slot for it.
  TestBus wider;
  wider->AddEventType(kEmptyType, {{kU32Field, 1, kOptional}});
  IEnhanceEvent* enhancer = nullptr;
  ASSERT_EQ(event_->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer)), STATUS_SUCCESS);
  EXPECT_EQ(enhancer->EnhanceFieldData(wider.get(), kU32Field, &u32_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(enhancer->EnhanceFieldData(bus_.get(), kU32Field, &u32_), STATUS_NOT_FOUND);
  EXPECT_EQ(event_->GetFieldPointer(kU32Field), nullptr);
  enhancer->Release();
}

TEST_F(Populator, AFieldSetThroughAnotherBusListCountsAsPresent) {
  ASSERT_EQ(populator_->SetEventType(kTestType, bus_.get()), STATUS_SUCCESS);
  // The same fields listed in reverse order by another bus.
  TestBus reversed;
  std::uint16_t count = 0;
  const _EVENT_FIELD_DATA* listed = nullptr;
  ASSERT_EQ(bus_->GetEventFieldData(kTestType, &count, &listed), STATUS_SUCCESS);
  std::vector<_EVENT_FIELD_DATA> fields(listed, listed + count);
  std::reverse(fields.begin(), fields.end());
  reversed->AddEventType(kTestType, fields);
  IEnhanceEvent* enhancer = nullptr;
  ASSERT_EQ(populator_->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer)),
            STATUS_SUCCESS);
  ASSERT_EQ(enhancer->EnhanceFieldData(reversed.get(), kU32Field, &u32_), STATUS_SUCCESS);
  enhancer->Release();
  const std::uint32_t other = 1;
  EXPECT_EQ(populator_->SetFieldData(kU32Field, &other), kDuplicate);
  ASSERT_EQ(populator_->SetFieldData(kStringField, &name_.string), STATUS_SUCCESS);
  EXPECT_EQ(populator_->EventCompleted(&event_), STATUS_SUCCESS);  // the required u32 counts
  EXPECT_EQ(*static_cast<std::uint32_t*>(event_->GetFieldPointer(kU32Field)), 0xCAFEu);
}

TEST(PopulateEventClass, TheClassFactoryCreatesIt) {
  IComponent* component = nullptr;
  ASSERT_EQ(Events::PopulateEvent::Create(nullptr, &component), STATUS_SUCCESS);
  IPopulateEvent* populator = nullptr;
  EXPECT_EQ(component->QueryInterface(IPopulateEvent::kInterfaceId, reinterpret_cast<void**>(&populator)),
            STATUS_SUCCESS);
  populator->Release();
  EXPECT_EQ(component->Release(), 0u);
}

// After completion the delivering thread appends fields while other threads read them.
TEST(PopulateEventConcurrency, ReadersSeeEveryEnhancedFieldWhole) {
  TestBus bus;
  const ManyFieldsEvent many(bus.get());
  ASSERT_TRUE(many.Ready());
  IEvent* event = many.Event();

  std::atomic<int> mismatches{0};
  mismatches += many.FillWhileReading(bus.get(), 0x2000u, u'z', [&](const std::atomic<bool>& done) {
    while (!done.load(std::memory_order_acquire)) mismatches += ManyFieldsEvent::WrongValues(event, 0x2000u, u'z');
  });
  EXPECT_EQ(mismatches.load(), 0);
  for (std::uint16_t i = 0; i < kManyFieldCount; ++i) {
    EXPECT_NE(event->GetFieldPointer(static_cast<std::uint16_t>(kManyFieldsBase + i)), nullptr) << i;
  }
}

}  // namespace

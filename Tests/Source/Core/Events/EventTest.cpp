#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Events/BusInitialization.h"
#include "Source/Core/Events/ConfigurationLoaded.h"
#include "Tests/Source/Core/Events/TestFields.h"

namespace {

using namespace EventsTest;

// A field-list event with nothing of its own, released at the end of the test.
class FieldListEvent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Events::BusInitialization::Create(nullptr, &event_), STATUS_SUCCESS); }
  void TearDown() override {
    if (event_ != nullptr) {
      EXPECT_EQ(event_->Release(), 0u);
    }
  }
  NTSTATUS Enhance(std::uint16_t id, const void* value) {
    return AsEnhancer()->EnhanceFieldData(bus_.get(), id, value);
  }
  IEnhanceEvent* AsEnhancer() {
    IEnhanceEvent* enhancer = nullptr;
    EXPECT_EQ(event_->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer)), STATUS_SUCCESS);
    enhancer->Release();
    return enhancer;
  }
  template <typename T>
  T Read(std::uint16_t id) {
    T value{};
    const void* at = event_->GetFieldPointer(id);
    EXPECT_NE(at, nullptr) << "field " << id;
    if (at != nullptr) std::memcpy(&value, at, sizeof(T));
    return value;
  }

  TestBus bus_;
  IEvent* event_ = nullptr;
};

TEST_F(FieldListEvent, AnswersItsInterfacesAndTheEventTypeAsField1386) {
  void* out = nullptr;
  for (std::uint32_t iid : {1000u, 1008u, 1017u}) {
    ASSERT_EQ(event_->QueryInterface(iid, &out), STATUS_SUCCESS) << iid;
    static_cast<IComponent*>(out)->Release();
  }
  EXPECT_EQ(event_->QueryInterface(1010, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(event_->GetEventType(), 0x10800126u);
  EXPECT_EQ(Read<std::uint32_t>(kEventTypeFieldId), 0x10800126u);
  EXPECT_FALSE(event_->IsSyntheticEvent());
  EXPECT_EQ(event_->Marshal(), STATUS_SUCCESS);
  EXPECT_EQ(event_->GetFieldPointer(kU32Field), nullptr);
}

TEST_F(FieldListEvent, KeepsACopyOfEachValueKind) {
  Utf16 text(u"hello");
  std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  _SIZED_BUFFER buffer{sizeof(bytes), bytes};
  const std::uint32_t u32 = 0xA1B2C3D4;
  const std::uint64_t u64 = 0x0102030405060708;
  const std::uint8_t u8 = 0x7F;
  const std::uint16_t u16 = 0xBEEF;
  ASSERT_EQ(Enhance(kStringField, &text.string), STATUS_SUCCESS);
  ASSERT_EQ(Enhance(kBufferField, &buffer), STATUS_SUCCESS);
  ASSERT_EQ(Enhance(kU32Field, &u32), STATUS_SUCCESS);
  ASSERT_EQ(Enhance(kU64Field, &u64), STATUS_SUCCESS);
  ASSERT_EQ(Enhance(kU8Field, &u8), STATUS_SUCCESS);
  ASSERT_EQ(Enhance(kU16Field, &u16), STATUS_SUCCESS);
  // The sources change afterwards; the event keeps what it was given.
  text.text[0] = u'J';
  bytes[0] = 9;

  const auto* string = static_cast<const UNICODE_STRING*>(event_->GetFieldPointer(kStringField));
  ASSERT_NE(string, nullptr);
  EXPECT_EQ(ToU16(string), u"hello");
  EXPECT_EQ(string->MaximumLength, string->Length + 2);
  EXPECT_EQ(string->Buffer[string->Length / 2], u'\0');  // terminated after its length
  const auto* sized = static_cast<const _SIZED_BUFFER*>(event_->GetFieldPointer(kBufferField));
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(sized->Buffer, sized->Buffer + sized->Length),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Read<std::uint32_t>(kU32Field), u32);
  EXPECT_EQ(Read<std::uint64_t>(kU64Field), u64);
  EXPECT_EQ(Read<std::uint8_t>(kU8Field), u8);
  EXPECT_EQ(Read<std::uint16_t>(kU16Field), u16);
}

TEST_F(FieldListEvent, ASecondValueOfAFieldIsRefusedAndTheFirstStays) {
  const std::uint32_t first = 1;
  const std::uint32_t second = 2;
  ASSERT_EQ(Enhance(kU32Field, &first), STATUS_SUCCESS);
  EXPECT_EQ(Enhance(kU32Field, &second), QvStatus(0xE003000E));
  EXPECT_EQ(Read<std::uint32_t>(kU32Field), first);
  // The event type is a field too.
  EXPECT_EQ(Enhance(kEventTypeFieldId, &second), QvStatus(0xE003000E));
}

TEST_F(FieldListEvent, RefusesBadValuesAndKeepsWhatItHad) {
  std::vector<char16_t> big(0x8000, u'x');
  UNICODE_STRING odd{3, 4, big.data()};
  UNICODE_STRING tooLong{0xFFFE, 0xFFFE, big.data()};
  UNICODE_STRING noBuffer{4, 4, nullptr};
  _SIZED_BUFFER bufferWithoutBytes{4, nullptr};
  IComponent* reference = nullptr;
  const std::uint64_t scalar = 1;
  struct Case {
    const char* what;
    std::uint16_t field;
    const void* value;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"odd string length", kStringField, &odd, STATUS_INVALID_PARAMETER},
      {"string over 0xFFFC bytes", kStringField, &tooLong, STATUS_INVALID_PARAMETER},
      {"string without characters", kStringField, &noBuffer, STATUS_INVALID_PARAMETER},
      {"buffer without bytes", kBufferField, &bufferWithoutBytes, STATUS_INVALID_PARAMETER},
      {"0x0800 word other than 0x8817", kBadReferenceField, &reference, STATUS_INVALID_PARAMETER},
      {"type of size 0", kNoSizeField, &scalar, QvStatus(0xE0000009)},
      {"field absent from the manifest", kAbsentField, &scalar, STATUS_UNSUCCESSFUL},
      {"null value", kU64Field, nullptr, STATUS_INVALID_PARAMETER},
  };
  const std::uint32_t kept = 5;
  ASSERT_EQ(Enhance(kU32Field, &kept), STATUS_SUCCESS);
  for (const Case& c : cases) {
    EXPECT_EQ(Enhance(c.field, c.value), c.status) << c.what;
    EXPECT_EQ(event_->GetFieldPointer(c.field), nullptr) << c.what;
  }
  EXPECT_EQ(Read<std::uint32_t>(kU32Field), kept);

  UNICODE_STRING longest{0xFFFC, 0xFFFC, big.data()};
  EXPECT_EQ(Enhance(kStringField, &longest), STATUS_SUCCESS);
}

TEST_F(FieldListEvent, RawValuesBuildTheirDescriptors) {
  const char16_t text[] = u"abc";
  const std::uint8_t bytes[] = {7, 8};
  const std::uint16_t u16 = 0x1234;
  IEnhanceEvent* enhancer = AsEnhancer();
  EXPECT_EQ(enhancer->EnhanceFieldDataRaw(bus_.get(), kStringField, text, 0x10000), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(enhancer->EnhanceFieldDataRaw(bus_.get(), kU16Field, &u16, 4), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(enhancer->EnhanceFieldDataRaw(bus_.get(), kStringField, text, 6), STATUS_SUCCESS);
  ASSERT_EQ(enhancer->EnhanceFieldDataRaw(bus_.get(), kBufferField, bytes, 2), STATUS_SUCCESS);
  ASSERT_EQ(enhancer->EnhanceFieldDataRaw(bus_.get(), kU16Field, &u16, 2), STATUS_SUCCESS);
  EXPECT_EQ(ToU16(static_cast<const UNICODE_STRING*>(event_->GetFieldPointer(kStringField))), u"abc");
  EXPECT_EQ(static_cast<const _SIZED_BUFFER*>(event_->GetFieldPointer(kBufferField))->Buffer[1], 8);
  EXPECT_EQ(Read<std::uint16_t>(kU16Field), u16);
}

TEST_F(FieldListEvent, EnhanceFieldsStopsAtTheFirstFailure) {
  const std::uint32_t u32 = 1;
  const std::uint64_t u64 = 2;
  const std::uint8_t u8 = 3;
  EXPECT_EQ(
      AsEnhancer()->EnhanceFields(bus_.get(), kU32Field, &u32, kU64Field, &u64, kAbsentField, &u64, kU8Field, &u8, 0),
      STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Read<std::uint32_t>(kU32Field), u32);
  EXPECT_EQ(Read<std::uint64_t>(kU64Field), u64);
  EXPECT_EQ(event_->GetFieldPointer(kU8Field), nullptr);
}

TEST_F(FieldListEvent, ReferenceFieldsHoldOneReferenceUntilTheEventGoes) {
  CountedComponent tags;
  CountedComponent other;
  IComponent* tagsPointer = &tags;
  IComponent* otherPointer = &other;
  IComponent* none = nullptr;
  ASSERT_EQ(Enhance(kTagField, &tagsPointer), STATUS_SUCCESS);
  ASSERT_EQ(Enhance(kReferenceField, &otherPointer), STATUS_SUCCESS);
  EXPECT_EQ(tags.count(), 2u);
  EXPECT_EQ(other.count(), 2u);
  EXPECT_EQ(Read<IComponent*>(kTagField), &tags);
  EXPECT_EQ(Enhance(kReferenceField, &none), QvStatus(0xE003000E));
  EXPECT_EQ(event_->Release(), 0u);
  event_ = nullptr;
  EXPECT_EQ(tags.count(), 1u);
  EXPECT_EQ(other.count(), 1u);
}

TEST(ConfigurationLoadedEvent, HoldsItsOwnFieldsAndCopiesTheNameOnMarshal) {
  Platform::ManualClock clock;
  clock.SetWallTime(timespec{1'700'000'000, 123'456'789});
  Platform::ScopedCurrentClock scoped(clock);
  TestBus bus;
  Utf16 name(u"Zero");
  IEvent* event = nullptr;
  ASSERT_EQ(Events::ConfigurationLoaded::Create(nullptr, 0x108000AA, 7, 11, 12, 13, &name.string, &event),
            STATUS_SUCCESS);
  EXPECT_FALSE(event->IsSyntheticEvent());
  EXPECT_EQ(*static_cast<std::uint32_t*>(event->GetFieldPointer(kEventTypeFieldId)), 0x108000AAu);
  // Microsecond resolution: the 789 nanoseconds are dropped.
  EXPECT_EQ(*static_cast<std::uint64_t*>(event->GetFieldPointer(1)),
            1'700'000'000ull * 10'000'000 + 1'234'560 + 116444736000000000ull);
  EXPECT_EQ(*static_cast<std::uint32_t*>(event->GetFieldPointer(49)), 7u);
  EXPECT_EQ(*static_cast<std::uint32_t*>(event->GetFieldPointer(127)), 11u);
  EXPECT_EQ(*static_cast<std::uint32_t*>(event->GetFieldPointer(128)), 12u);
  EXPECT_EQ(*static_cast<std::uint32_t*>(event->GetFieldPointer(129)), 13u);

  ASSERT_EQ(event->Marshal(), STATUS_SUCCESS);
  name.text[0] = u'X';
  const auto* target = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(15));
  EXPECT_EQ(ToU16(target), u"Zero");
  EXPECT_EQ(target->Buffer[4], u'\0');

  // Own fields count as present; other ids go to the field list.
  IEnhanceEvent* enhancer = nullptr;
  ASSERT_EQ(event->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer)), STATUS_SUCCESS);
  const std::uint32_t value = 99;
  EXPECT_EQ(enhancer->EnhanceFieldData(bus.get(), 49, &value), QvStatus(0xE003000E));
  EXPECT_EQ(enhancer->EnhanceFieldData(bus.get(), kU32Field, &value), STATUS_SUCCESS);
  EXPECT_EQ(*static_cast<std::uint32_t*>(event->GetFieldPointer(kU32Field)), 99u);
  enhancer->Release();
  EXPECT_EQ(event->Release(), 0u);
}

TEST(ConfigurationLoadedEvent, TakesANullNameAsEmpty) {
  IEvent* event = nullptr;
  ASSERT_EQ(Events::ConfigurationLoaded::Create(nullptr, 0x1080038D, 1, 2, 3, 4, nullptr, &event), STATUS_SUCCESS);
  EXPECT_EQ(event->Marshal(), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<const UNICODE_STRING*>(event->GetFieldPointer(15))->Length, 0);
  event->Release();
}

// One thread appends fields while others read them: every field a reader finds is whole.
TEST(EventConcurrency, ReadersSeeEveryAppendedFieldWhole) {
  TestBus bus;
  IEvent* event = nullptr;
  ASSERT_EQ(Events::BusInitialization::Create(nullptr, &event), STATUS_SUCCESS);
  IEnhanceEvent* enhancer = nullptr;
  ASSERT_EQ(event->QueryInterface(IEnhanceEvent::kInterfaceId, reinterpret_cast<void**>(&enhancer)), STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  auto reader = [&] {
    while (!done.load(std::memory_order_acquire)) {
      for (std::uint16_t i = 0; i < kManyFieldCount; ++i) {
        const auto id = static_cast<std::uint16_t>(kManyFieldsBase + i);
        const void* value = event->GetFieldPointer(id);
        if (value == nullptr) continue;
        if (i % 2 == 0) {
          if (*static_cast<const std::uint64_t*>(value) != 0x1000u + i) mismatches.fetch_add(1);
        } else {
          const auto* string = static_cast<const UNICODE_STRING*>(value);
          if (string->Length != 8 || string->Buffer[0] != static_cast<char16_t>(i) || string->Buffer[4] != 0) {
            mismatches.fetch_add(1);
          }
        }
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  std::vector<std::thread> writers;
  // Two enhancing threads share the ids, so appends race with each other as well as with readers.
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint16_t i = 0; i < kManyFieldCount; ++i) {
        const auto id = static_cast<std::uint16_t>(kManyFieldsBase + (w == 0 ? i : kManyFieldCount - 1 - i));
        const auto index = static_cast<std::uint16_t>(id - kManyFieldsBase);
        NTSTATUS status;
        if (index % 2 == 0) {
          const std::uint64_t value = 0x1000u + index;
          status = enhancer->EnhanceFieldData(&bus.bus(), id, &value);
        } else {
          const char16_t text[] = {static_cast<char16_t>(index), u'b', u'c', u'd'};
          status = enhancer->EnhanceFieldDataRaw(&bus.bus(), id, text, sizeof(text));
        }
        if (status != STATUS_SUCCESS && status != QvStatus(0xE003000E)) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done.store(true, std::memory_order_release);
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (std::uint16_t i = 0; i < kManyFieldCount; ++i) {
    EXPECT_NE(event->GetFieldPointer(static_cast<std::uint16_t>(kManyFieldsBase + i)), nullptr) << i;
  }
  enhancer->Release();
  EXPECT_EQ(event->Release(), 0u);
}

}  // namespace

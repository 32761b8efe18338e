#pragma once
// A fixture for the enhancer tests: the process's component manager over the core's classes (so an
// enhancer can obtain the channel processor), a manifest stand-in with the test's fields, real core
// events built by the populator, and delivery to a receiver with a bus context.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Sync/Callbacks.h"
#include "Tests/Source/Core/DaemonManagerTest.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

namespace EnhancerTest {

inline constexpr _QV_EVENT_TYPE kType = 0x1FFE0010;
inline constexpr std::uint16_t kText = 3701, kText2 = 3702, kU32 = 3703, kU16 = 3704, kU64 = 3705, kOutA = 3706,
                               kOutB = 3707, kOutC = 3708,
                               kOutText = 2209,  // within the string format enhancer's output range
    kBuffer = 3710, kU8 = 3711, kI64 = 3712, kAbsent = 3713, kStamp = 3714;

class Fixture : public DaemonManagerTest {
 protected:
  Fixture() {
    const std::pair<std::uint16_t, std::uint16_t> fields[] = {
        {kText, 0xA006}, {kText2, 0xA006},   {kU32, 4},         {kU16, 11}, {kU64, 2}, {kOutA, 4},   {kOutB, 11},
        {kOutC, 4},      {kOutText, 0xA006}, {kBuffer, 0xC02A}, {kU8, 12},  {kI64, 5}, {kAbsent, 4}, {kStamp, 2}};
    std::vector<_EVENT_FIELD_DATA> list;
    std::uint16_t ordinal = 1;
    for (const auto& [id, type] : fields) {
      bus_.AddField(id, type);
      list.push_back({id, ordinal++, kEventFieldOptional});
    }
    for (const std::uint16_t id : {716, 171, 173}) list.push_back({id, ordinal++, kEventFieldOptional});
    bus_.AddEventType(kType, list);
  }

  void SetUp() override {
    DaemonManagerTest::SetUp();
    ASSERT_EQ(InitializeCallbacks(), STATUS_SUCCESS);  // channel notifications are named callbacks
  }
  void TearDown() override {
    DaemonManagerTest::TearDown();
    DestroyCallbacks();
  }

  // A completed event holding the given (field id, value pointer) pairs; the caller releases it.
  IEvent* NewEvent(std::initializer_list<std::pair<std::uint16_t, const void*>> values) {
    IPopulateEvent* populator = nullptr;
    EXPECT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    EXPECT_EQ(populator->SetEventType(kType, &bus_), STATUS_SUCCESS);
    for (const auto& [id, value] : values) EXPECT_EQ(populator->SetFieldData(id, value), STATUS_SUCCESS) << id;
    IEvent* event = nullptr;
    EXPECT_EQ(populator->EventCompleted(&event), STATUS_SUCCESS);
    populator->Release();
    return event;
  }

  void Deliver(IEventReceiver* receiver, IEvent* event) {
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    (void)receiver->ProcessEvent(&context, event, 0);
  }

  static std::u16string TextOf(IEvent* event, std::uint16_t id) {
    const auto* s = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(id));
    return s == nullptr ? u"<absent>" : std::u16string(s->Buffer, s->Length / 2);
  }
  template <typename T>
  static T ValueOf(IEvent* event, std::uint16_t id) {
    const void* p = event->GetFieldPointer(id);
    T value{};
    if (p != nullptr) std::memcpy(&value, p, sizeof value);
    return value;
  }

  EventsTest::ManifestBus bus_;
};

// A UTF-16 string and its counted descriptor.
struct Utf16 {
  explicit Utf16(std::u16string value) : text(std::move(value)) {
    string = UNICODE_STRING{static_cast<std::uint16_t>(text.size() * 2), static_cast<std::uint16_t>(text.size() * 2),
                            text.data()};
  }
  std::u16string text;
  UNICODE_STRING string{};
};

// A configuration blob under construction: little-endian fields and 8-byte pointers as the
// configuration loader leaves them.
struct Blob {
  std::vector<std::uint8_t> bytes;
  template <typename T>
  Blob& Put(T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return *this;
  }
  Blob& Pointer(const void* p) { return Put<const void*>(p); }
};

}  // namespace EnhancerTest

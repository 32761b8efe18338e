#pragma once
// The quarantine actor's events for tests: building the events it takes, and reading back what it
// throws as comparable records.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Engine/Quarantine/QuarantineActor.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"

namespace QuarantineTest {

inline constexpr _QV_EVENT_TYPE kFsVolumeMounted = 0x108001D6;
inline constexpr _QV_EVENT_TYPE kFsVolumeUnmounted = 0x108001D7;
inline constexpr _QV_EVENT_TYPE kQuarantineFileV4 = 0x120002B8;
inline constexpr _QV_EVENT_TYPE kQuarantinedFileAction = 0x108002BA;
inline constexpr _QV_EVENT_TYPE kQuarantineRundown = 0x108002C1;

// One thrown event: its kind ("local", "state" or "result"), original path, state, status and detail.
struct Seen {
  std::string kind;
  std::string path;
  std::uint32_t state = 0;
  std::uint32_t status = 0;
  std::uint16_t detail = 0;
  std::uint8_t hashFirst = 0;  // the first byte of the event's SHA256HashData, not compared

  auto Key() const { return std::tie(kind, path, state, status, detail); }
  bool operator<(const Seen& o) const { return Key() < o.Key(); }
  bool operator==(const Seen& o) const { return Key() == o.Key(); }
};
inline std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.kind << " " << s.path << " state=" << s.state << " status=" << std::hex << s.status
             << " detail=" << s.detail << std::dec;
}

template <typename T>
T ValueOf(IEvent* event, std::uint16_t id) {
  const auto* value = static_cast<const T*>(event->GetFieldPointer(id));
  return value == nullptr ? T{} : *value;
}
inline std::string TextOf(IEvent* event, std::uint16_t id) {
  const auto* text = static_cast<const UNICODE_STRING*>(event->GetFieldPointer(id));
  return text == nullptr ? "" : Narrow(*text);
}

// The record of an event the actor throws; false for any other event.
inline bool SeenOf(IEvent* event, Seen* seen) {
  using Actors::QuarantineActor;
  switch (event->GetEventType()) {
    case QuarantineActor::kLocalQuarantinedFileV5:
      *seen = {"local", TextOf(event, 13), 0, ValueOf<std::uint32_t>(event, 4), ValueOf<std::uint16_t>(event, 852)};
      break;
    case QuarantineActor::kQuarantinedFileStateV2:
      *seen = {"state", TextOf(event, 13), ValueOf<std::uint32_t>(event, 722), ValueOf<std::uint32_t>(event, 4),
               ValueOf<std::uint16_t>(event, 852)};
      break;
    case QuarantineActor::kQuarantineActionResultV1:
      *seen = {"result", "", ValueOf<std::uint32_t>(event, 722), ValueOf<std::uint32_t>(event, 4), 0};
      break;
    default:
      return false;
  }
  if (const auto* hash = static_cast<const SIZED_BUFFER*>(event->GetFieldPointer(46))) {
    if (hash->Length != 0) seen->hashFirst = hash->Buffer[0];
  }
  return true;
}

// Builds a complete event of `type` for `bus`; `fill` sets its fields. Null when building fails.
inline IEvent* BuildEvent(IEventBus* bus, void* context, _QV_EVENT_TYPE type,
                          const std::function<void(IPopulateEvent*)>& fill = {}) {
  IPopulateEvent* populator = nullptr;
  if (!NT_SUCCESS(Events::PopulateEvent::CreatePopulator(context, &populator))) return nullptr;
  IEvent* event = nullptr;
  if (NT_SUCCESS(populator->SetEventType(type, bus))) {
    if (fill) fill(populator);
    if (!NT_SUCCESS(populator->EventCompleted(&event))) event = nullptr;
  }
  populator->Release();
  return event;
}

inline std::function<void(IPopulateEvent*)> MountFields(const std::u16string& device, const std::uint8_t* writable) {
  return [&device, writable](IPopulateEvent* p) {
    static const std::uint8_t no = 0;
    static const std::int64_t time = 1;
    static const std::u16string driver = u"apfs";
    const UNICODE_STRING text = View(device), driverText = View(driver);
    EXPECT_EQ(p->SetFieldData(1, &time), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(384, &driverText), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(938, &no), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(388, &text), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(930, &no), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(933, &no), STATUS_SUCCESS);
    if (writable != nullptr) EXPECT_EQ(p->SetFieldData(937, writable), STATUS_SUCCESS);
  };
}

inline std::function<void(IPopulateEvent*)> UnmountFields(const std::u16string& device) {
  return [&device](IPopulateEvent* p) {
    static const std::uint8_t no = 0;
    static const std::int64_t time = 1;
    const UNICODE_STRING text = View(device);
    EXPECT_EQ(p->SetFieldData(1, &time), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(938, &no), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(388, &text), STATUS_SUCCESS);
  };
}

// A QuarantineFile V4 request for `path` (as ImageFileName and NormalizedPath) and `hash`.
inline std::function<void(IPopulateEvent*)> QuarantineFields(const std::u16string& path, Hash& hash) {
  return [&path, &hash](IPopulateEvent* p) {
    static const std::uint32_t pattern = 77;
    const UNICODE_STRING text = View(path);
    SIZED_BUFFER buffer = Buffer(hash);
    EXPECT_EQ(p->SetFieldData(46, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(13, &text), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(74, &pattern), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(769, &text), STATUS_SUCCESS);
  };
}

inline std::function<void(IPopulateEvent*)> ActionFields(const std::uint32_t& action, Hash& hash) {
  return [&action, &hash](IPopulateEvent* p) {
    SIZED_BUFFER buffer = Buffer(hash);
    EXPECT_EQ(p->SetFieldData(46, &buffer), STATUS_SUCCESS);
    EXPECT_EQ(p->SetFieldData(721, &action), STATUS_SUCCESS);
  };
}

}  // namespace QuarantineTest

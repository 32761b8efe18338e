#pragma once
// Field ids and event types that the core event tests add to the manifest stand-in, one per kind of
// field type word, and a component that counts its references.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Tests/Source/Core/Events/ManifestBus.h"

namespace EventsTest {

inline constexpr std::uint16_t kStringField = 3001;     // 0xA006
inline constexpr std::uint16_t kBufferField = 3002;     // 0xC02A
inline constexpr std::uint16_t kU32Field = 3003;        // 4
inline constexpr std::uint16_t kU64Field = 3004;        // 2
inline constexpr std::uint16_t kU8Field = 3005;         // 12
inline constexpr std::uint16_t kU16Field = 3006;        // 11
inline constexpr std::uint16_t kTagField = 3007;        // 0x8817
inline constexpr std::uint16_t kReferenceField = 3008;  // 0x0400
inline constexpr std::uint16_t kBadReferenceField = 3009;
inline constexpr std::uint16_t kNoSizeField = 3010;
inline constexpr std::uint16_t kUnlistedField = 3011;
inline constexpr std::uint16_t kAbsentField = 3099;  // not in the manifest at all
// Many scalar and string fields for the concurrency tests: ids kManyFieldsBase .. + kManyFieldCount - 1.
inline constexpr std::uint16_t kManyFieldsBase = 3200;
inline constexpr std::uint16_t kManyFieldCount = 200;

inline constexpr _QV_EVENT_TYPE kTestType = 0x1FFF0001;  // string and u32 required, the rest optional
inline constexpr _QV_EVENT_TYPE kEmptyType = 0x1FFF0002;
inline constexpr _QV_EVENT_TYPE kHookType = 0x1FFF0003;  // hook fields 1, 2, 3 required, string optional
inline constexpr _QV_EVENT_TYPE kManyType = 0x1FFF0004;  // the many fields, all optional
inline constexpr _QV_EVENT_TYPE kUnknownType = 0x1FFF00FF;

inline constexpr std::uint16_t kRequired = 0;
inline constexpr std::uint16_t kOptional = kEventFieldOptional;

class TestBus {
 public:
  TestBus() {
    bus_.AddField(kStringField, 0xA006);
    bus_.AddField(kBufferField, 0xC02A);
    bus_.AddField(kU32Field, 4);
    bus_.AddField(kU64Field, 2);
    bus_.AddField(kU8Field, 12);
    bus_.AddField(kU16Field, 11);
    bus_.AddField(kTagField, 0x8817);
    bus_.AddField(kReferenceField, 0x0400);
    bus_.AddField(kBadReferenceField, 0x0801);
    bus_.AddField(kNoSizeField, 6);
    bus_.AddField(kUnlistedField, 4);
    bus_.AddEventType(kTestType, {{kStringField, 1, kRequired},
                                  {kBufferField, 2, kOptional},
                                  {kU32Field, 3, kRequired},
                                  {kU64Field, 4, kOptional},
                                  {kU8Field, 5, kOptional},
                                  {kU16Field, 6, kOptional},
                                  {kTagField, 7, kOptional},
                                  {kReferenceField, 8, kOptional},
                                  {kBadReferenceField, 9, kOptional},
                                  {kNoSizeField, 10, kOptional}});
    bus_.AddEventType(kEmptyType, {});
    bus_.AddEventType(kHookType,
                      {{1, 1, kRequired}, {2, 2, kRequired}, {3, 3, kRequired}, {kStringField, 4, kOptional}});
    std::vector<_EVENT_FIELD_DATA> many;
    for (std::uint16_t i = 0; i < kManyFieldCount; ++i) {
      const auto id = static_cast<std::uint16_t>(kManyFieldsBase + i);
      bus_.AddField(id, i % 2 == 0 ? 2 : 0xA006);
      many.push_back({id, static_cast<std::uint16_t>(i + 1), kOptional});
    }
    bus_.AddEventType(kManyType, std::move(many));
  }

  ManifestBus* operator->() { return &bus_; }
  ManifestBus* get() { return &bus_; }
  ManifestBus& bus() { return bus_; }

 private:
  ManifestBus bus_;
};

// A UTF-16 string and its counted descriptor.
struct Utf16 {
  explicit Utf16(std::u16string value) : text(std::move(value)) {
    string.Length = static_cast<std::uint16_t>(text.size() * 2);
    string.MaximumLength = string.Length;
    string.Buffer = text.data();
  }
  std::u16string text;
  UNICODE_STRING string{};
};

inline std::u16string ToU16(const UNICODE_STRING* string) { return std::u16string(string->Buffer, string->Length / 2); }

// Counts references; never destroyed by Release, so a test can compare the count afterwards.
class CountedComponent final : public IComponent {
 public:
  std::uint32_t AddRef() override { return ++count_; }
  std::uint32_t Release() override { return --count_; }
  std::uint32_t GetRefCountUnsafe() override { return count_; }
  NTSTATUS QueryInterface(std::uint32_t, void** out) override {
    *out = nullptr;
    return STATUS_NOINTERFACE;
  }
  void* GetConfigurationContext() override { return nullptr; }
  std::uint32_t count() const { return count_; }

 private:
  std::atomic<std::uint32_t> count_{1};
};

}  // namespace EventsTest

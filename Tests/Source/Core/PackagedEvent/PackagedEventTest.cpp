#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Events/ConfigurationLoaded.h"
#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Source/Events/Schema/EventSchemaTables.h"
#include "Tests/Source/Core/Events/ManyFieldsEvent.h"
#include "Tests/Source/Core/Events/SampleEvents.h"
#include "Tests/Source/Core/Events/TestFields.h"

namespace {

using namespace EventsTest;
using Bytes = std::vector<std::uint8_t>;

constexpr _QV_EVENT_TYPE kBufferOnlyType = 0x1FFF0010;  // one optional sized buffer

// Writes packaged events byte by byte, so tests state the layout independently of the packager.
class Writer {
 public:
  Writer(std::uint32_t type, std::uint16_t count) {
    Put<std::uint32_t>(type);
    Put<std::uint16_t>(count);
    Put<std::uint16_t>(0xFFFF);  // reserved: readers ignore it
  }
  Writer& Record(std::uint16_t id, std::uint16_t type, std::uint64_t length) {
    Put(id);
    Put(type);
    Put<std::uint32_t>(0xDEADBEEF);  // reserved
    Put(length);
    return *this;
  }
  Writer& String(std::uint16_t id, std::u16string text) {
    const auto n = static_cast<std::uint16_t>(text.size() * 2);
    Record(id, 0xA006, n + 2u);
    Put(n);
    for (char16_t unit : text) Put<std::uint16_t>(unit);
    return *this;
  }
  Writer& U32(std::uint16_t id, std::uint32_t value) {
    Record(id, 4, 4);
    Put(value);
    return *this;
  }
  template <typename T>
  Writer& Put(T value) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), at, at + sizeof(T));
    return *this;
  }
  Bytes bytes;
};

template <typename T>
T At(const std::uint8_t* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

class PackagedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_->AddEventType(kBufferOnlyType, {{kBufferField, 1, kOptional}});
    baseline_ = Com::ActiveComponentCount();
  }
  void TearDown() override {
    for (IEvent* event : events_) event->Release();
    PackageEventFree(package_);
    // Nothing that a failed call made outlives it.
    EXPECT_EQ(Com::ActiveComponentCount(), baseline_);
  }

  IEvent* Populate(_QV_EVENT_TYPE type, const std::vector<std::pair<std::uint16_t, const void*>>& fields) {
    IPopulateEvent* populator = nullptr;
    EXPECT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    EXPECT_EQ(populator->SetEventType(type, bus_.get()), STATUS_SUCCESS);
    for (const auto& [id, value] : fields) EXPECT_EQ(populator->SetFieldData(id, value), STATUS_SUCCESS) << id;
    IEvent* event = nullptr;
    EXPECT_EQ(populator->EventCompleted(&event), STATUS_SUCCESS);
    populator->Release();
    if (event != nullptr) events_.push_back(event);
    return event;
  }
  NTSTATUS Package(IEvent* event) {
    PackageEventFree(package_);
    package_ = nullptr;
    return PackageEvent(bus_.get(), event, &package_, &size_);
  }
  const std::uint8_t* PackageBytes() const { return reinterpret_cast<const std::uint8_t*>(package_); }
  NTSTATUS Unpackage(const Bytes& bytes, IEvent** event) {
    const NTSTATUS status = UnpackageEvent(bus_.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), event);
    if (*event != nullptr) events_.push_back(*event);
    return status;
  }

  TestBus bus_;
  std::vector<IEvent*> events_;
  _PACKAGED_EVENT* package_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t baseline_ = 0;
};

TEST_F(PackagedEvents, AnEventWithoutFieldsIsItsHeadAlone) {
  IEvent* event = Populate(kEmptyType, {});
  ASSERT_EQ(Package(event), STATUS_SUCCESS);
  ASSERT_EQ(size_, 8u);
  EXPECT_EQ(At<std::uint32_t>(PackageBytes(), 0), kEmptyType);
  EXPECT_EQ(At<std::uint16_t>(PackageBytes(), 4), 0);
}

TEST_F(PackagedEvents, RecordsFollowTheLayoutBackToBackInManifestOrder) {
  Utf16 text(u"0123456789");
  const std::uint32_t u32 = 0x11223344;
  const std::uint8_t u8 = 0xAB;
  // Set out of manifest order: the package follows the manifest.
  IEvent* event = Populate(kTestType, {{kU8Field, &u8}, {kU32Field, &u32}, {kStringField, &text.string}});
  ASSERT_EQ(Package(event), STATUS_SUCCESS);
  const Bytes expected = Writer(kTestType, 3)
                             .String(kStringField, u"0123456789")
                             .U32(kU32Field, u32)
                             .Record(kU8Field, 12, 1)
                             .Put(u8)
                             .bytes;
  ASSERT_EQ(size_, expected.size());
  const std::uint8_t* bytes = PackageBytes();
  EXPECT_EQ(At<std::uint16_t>(bytes, 8 + 2), 0xA006);
  EXPECT_EQ(At<std::uint64_t>(bytes, 8 + 8), 22u);
  EXPECT_EQ(At<std::uint16_t>(bytes, 8 + 16), 20);
  EXPECT_EQ(At<std::uint16_t>(bytes, 8 + 38), kU32Field);  // the next record starts 38 bytes on
  // Reserved words are written as zero.
  Bytes actual(bytes, bytes + size_);
  EXPECT_EQ(At<std::uint16_t>(bytes, 6), 0);
  EXPECT_EQ(At<std::uint32_t>(bytes, 8 + 4), 0u);
  Bytes comparable = expected;
  for (std::size_t reserved : {std::size_t{6}, std::size_t{7}}) comparable[reserved] = 0;
  for (std::size_t record : {std::size_t{8}, std::size_t{46}, std::size_t{66}}) {
    std::memset(comparable.data() + record + 4, 0, 4);
  }
  EXPECT_EQ(actual, comparable);
}

TEST_F(PackagedEvents, APackageOver64KiBIsRefused) {
  std::vector<std::uint8_t> bytes(65536 - 8 - 16 - 4);
  _SIZED_BUFFER fits{static_cast<std::uint32_t>(bytes.size()), bytes.data()};
  ASSERT_EQ(Package(Populate(kBufferOnlyType, {{kBufferField, &fits}})), STATUS_SUCCESS);
  EXPECT_EQ(size_, 65536u);

  bytes.push_back(0);
  _SIZED_BUFFER tooBig{static_cast<std::uint32_t>(bytes.size()), bytes.data()};
  EXPECT_EQ(Package(Populate(kBufferOnlyType, {{kBufferField, &tooBig}})), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(package_, nullptr);
  EXPECT_EQ(size_, 0u);
}

TEST_F(PackagedEvents, RoundTripKeepsTypeAndValuesAndDropsReferences) {
  Utf16 text(u"round trip");
  std::uint8_t raw[] = {0, 1, 2, 250};
  _SIZED_BUFFER buffer{sizeof(raw), raw};
  UNICODE_STRING empty{0, 0, nullptr};
  const std::uint32_t u32 = 7;
  const std::uint64_t u64 = 0xFFEEDDCCBBAA9988;
  const std::uint16_t u16 = 0x0102;
  CountedComponent tags;
  IComponent* tagsPointer = &tags;
  IEvent* original = Populate(kTestType, {{kStringField, &text.string},
                                          {kBufferField, &buffer},
                                          {kU32Field, &u32},
                                          {kU64Field, &u64},
                                          {kU16Field, &u16},
                                          {kTagField, &tagsPointer},
                                          {kReferenceField, &tagsPointer}});
  ASSERT_EQ(Package(original), STATUS_SUCCESS);
  IEvent* copy = nullptr;
  ASSERT_EQ(UnpackageEvent(bus_.get(), package_, size_, &copy), STATUS_SUCCESS);
  events_.push_back(copy);
  EXPECT_EQ(copy->GetEventType(), kTestType);
  EXPECT_EQ(ToU16(static_cast<const UNICODE_STRING*>(copy->GetFieldPointer(kStringField))), u"round trip");
  const auto* sized = static_cast<const _SIZED_BUFFER*>(copy->GetFieldPointer(kBufferField));
  EXPECT_EQ(Bytes(sized->Buffer, sized->Buffer + sized->Length), Bytes(raw, raw + sizeof(raw)));
  EXPECT_EQ(*static_cast<std::uint32_t*>(copy->GetFieldPointer(kU32Field)), u32);
  EXPECT_EQ(*static_cast<std::uint64_t*>(copy->GetFieldPointer(kU64Field)), u64);
  EXPECT_EQ(*static_cast<std::uint16_t*>(copy->GetFieldPointer(kU16Field)), u16);
  EXPECT_EQ(copy->GetFieldPointer(kU8Field), nullptr);
  EXPECT_EQ(copy->GetFieldPointer(kTagField), nullptr);
  EXPECT_EQ(copy->GetFieldPointer(kReferenceField), nullptr);
  EXPECT_EQ(tags.count(), 3u);  // only the original holds references

  // An empty string survives as an empty string.
  IEvent* withEmpty = Populate(kTestType, {{kStringField, &empty}, {kU32Field, &u32}});
  ASSERT_EQ(Package(withEmpty), STATUS_SUCCESS);
  ASSERT_EQ(UnpackageEvent(bus_.get(), package_, size_, &copy), STATUS_SUCCESS);
  events_.push_back(copy);
  EXPECT_EQ(static_cast<const UNICODE_STRING*>(copy->GetFieldPointer(kStringField))->Length, 0);
  for (IEvent* event : events_) event->Release();
  events_.clear();
  EXPECT_EQ(tags.count(), 1u);
}

// Every storable scalar type word in one event: each record is as long as its own type's size and each
// value comes back whole, however many type words the event mixes (words whose sizes differ share the
// packager's look-ups, e.g. 12 and 28).
TEST_F(PackagedEvents, EveryScalarTypeKeepsItsOwnSize) {
  constexpr _QV_EVENT_TYPE kAllScalars = 0x1FFF0011;
  constexpr std::uint16_t kFirstId = 3600;
  std::vector<_EVENT_FIELD_DATA> list;
  std::vector<std::pair<std::uint16_t, const void*>> fields;
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint64_t> values;
  values.reserve(64);
  for (std::uint16_t type = 1; type <= 52; ++type) {
    const std::uint32_t size = GetDataTypeSize(type);
    if (size == 0) continue;
    const auto id = static_cast<std::uint16_t>(kFirstId + type);
    bus_->AddField(id, type);
    list.push_back({id, static_cast<std::uint16_t>(list.size() + 1), kOptional});
    values.push_back(0x1122334455667788ull + type);
    fields.emplace_back(id, &values.back());
    sizes.push_back(size);
  }
  ASSERT_GT(sizes.size(), 16u);
  bus_->AddEventType(kAllScalars, list);
  IEvent* original = Populate(kAllScalars, fields);
  ASSERT_EQ(Package(original), STATUS_SUCCESS);
  std::size_t offset = kPackagedEventHeadBytes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_LE(offset + kPackagedRecordHeadBytes, size_);
    EXPECT_EQ(At<std::uint16_t>(PackageBytes(), offset), list[i].FieldId);
    EXPECT_EQ(At<std::uint64_t>(PackageBytes(), offset + 8), sizes[i]) << "field " << list[i].FieldId;
    offset += kPackagedRecordHeadBytes + At<std::uint64_t>(PackageBytes(), offset + 8);
  }
  EXPECT_EQ(offset, size_);
  IEvent* copy = nullptr;
  ASSERT_EQ(UnpackageEvent(bus_.get(), package_, size_, &copy), STATUS_SUCCESS);
  events_.push_back(copy);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const void* value = copy->GetFieldPointer(list[i].FieldId);
    ASSERT_NE(value, nullptr) << list[i].FieldId;
    EXPECT_EQ(std::memcmp(value, &values[i], sizes[i]), 0) << "field " << list[i].FieldId;
  }
}

// An unpackaged event keeps its values in memory of its own (the package may go at once), each string
// still terminated; values added afterwards (enhancements) beyond what the event set room for live on
// their own, and everything goes with the event.
// Type words that share an entry of the packager's size look-ups, taking turns in it and asked again
// right after taking it over: each record keeps its own word's size (12 and 28, 13 and 29 share entries;
// their sizes differ).
TEST_F(PackagedEvents, TypeWordsSharingALookUpEntryKeepTheirOwnSizesInTurn) {
  constexpr _QV_EVENT_TYPE kTakingTurns = 0x1FFF0014;
  constexpr std::uint16_t kWords[] = {12, 28, 28, 12, 12, 13, 29, 29, 13, 13};
  std::vector<_EVENT_FIELD_DATA> list;
  std::vector<std::pair<std::uint16_t, const void*>> fields;
  std::vector<std::uint64_t> values(std::size(kWords));
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    const auto id = static_cast<std::uint16_t>(3700 + i);
    bus_->AddField(id, kWords[i]);
    list.push_back({id, static_cast<std::uint16_t>(i + 1), kOptional});
    values[i] = 0x0102030405060708ull * (i + 1);
    fields.emplace_back(id, &values[i]);
  }
  bus_->AddEventType(kTakingTurns, list);
  ASSERT_EQ(Package(Populate(kTakingTurns, fields)), STATUS_SUCCESS);
  std::size_t offset = kPackagedEventHeadBytes;
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    ASSERT_LE(offset + kPackagedRecordHeadBytes, size_);
    ASSERT_EQ(At<std::uint64_t>(PackageBytes(), offset + 8), GetDataTypeSize(kWords[i])) << "record " << i;
    offset += kPackagedRecordHeadBytes + GetDataTypeSize(kWords[i]);
  }
  ASSERT_EQ(offset, size_);
  IEvent* copy = nullptr;
  ASSERT_EQ(UnpackageEvent(bus_.get(), package_, size_, &copy), STATUS_SUCCESS);
  events_.push_back(copy);
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    const void* value = copy->GetFieldPointer(list[i].FieldId);
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(std::memcmp(value, &values[i], GetDataTypeSize(kWords[i])), 0) << "record " << i;
  }
}

// Strings and buffers of every short length (the lengths the fixed-size moves handle, and past them),
// each the last bytes of a package sized exactly: packaging copies exactly the value and unpackaging
// reads nothing past the package's end.
TEST_F(PackagedEvents, ValuesOfEveryShortLengthRoundTripExactly) {
  constexpr _QV_EVENT_TYPE kStringOnlyType = 0x1FFF0015;
  bus_->AddEventType(kStringOnlyType, {{kStringField, 1, kOptional}});
  for (std::uint32_t length = 0; length <= 130; ++length) {
    // Heap blocks of exactly the value's size, so a read past either one is caught.
    Bytes raw(length);
    for (std::uint32_t i = 0; i < length; ++i) raw[i] = static_cast<std::uint8_t>(i * 31 + length);
    const _SIZED_BUFFER buffer{length, length == 0 ? nullptr : raw.data()};
    std::vector<char16_t> units(length / 2);
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(0x4100 + i * 3 + length);
    const auto stringBytes = static_cast<std::uint16_t>(units.size() * 2);
    const UNICODE_STRING string{stringBytes, stringBytes, units.empty() ? nullptr : units.data()};
    const std::pair<_QV_EVENT_TYPE, std::pair<std::uint16_t, const void*>> events[] = {
        {kBufferOnlyType, {kBufferField, &buffer}}, {kStringOnlyType, {kStringField, &string}}};
    for (const auto& [type, field] : events) {
      const Bytes value = field.first == kBufferField
                              ? raw
                              : Bytes(reinterpret_cast<const std::uint8_t*>(units.data()),
                                      reinterpret_cast<const std::uint8_t*>(units.data()) + stringBytes);
      ASSERT_EQ(Package(Populate(type, {field})), STATUS_SUCCESS) << length;
      const Bytes package(PackageBytes(), PackageBytes() + size_);
      ASSERT_GE(package.size(), value.size());
      EXPECT_EQ(Bytes(package.end() - static_cast<std::ptrdiff_t>(value.size()), package.end()), value) << length;
      IEvent* copy = nullptr;
      ASSERT_EQ(Unpackage(package, &copy), STATUS_SUCCESS) << length;
      const void* stored = copy->GetFieldPointer(field.first);
      ASSERT_NE(stored, nullptr) << length;
      if (field.first == kBufferField) {
        const auto* sized = static_cast<const _SIZED_BUFFER*>(stored);
        ASSERT_EQ(sized->Length, value.size());
        EXPECT_TRUE(std::equal(value.begin(), value.end(), sized->Buffer)) << length;
      } else {
        const auto* text = static_cast<const UNICODE_STRING*>(stored);
        ASSERT_EQ(text->Length, value.size());
        if (!value.empty()) {
          EXPECT_EQ(std::memcmp(text->Buffer, value.data(), value.size()), 0) << length;
          EXPECT_EQ(text->Buffer[text->Length / 2], u'\0') << length;
        }
      }
    }
  }
}

TEST_F(PackagedEvents, AnUnpackagedEventOwnsItsValuesAndTakesLaterOnesBesideThem) {
  const std::uint32_t u32 = 0x11223344;
  Bytes bytes = Writer(kTestType, 2).String(kStringField, u"kept after the package").U32(kU32Field, u32).bytes;
  IEvent* copy = nullptr;
  ASSERT_EQ(Unpackage(bytes, &copy), STATUS_SUCCESS);
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0xEE});
  const auto* string = static_cast<const UNICODE_STRING*>(copy->GetFieldPointer(kStringField));
  EXPECT_EQ(ToU16(string), u"kept after the package");
  EXPECT_EQ(string->Buffer[string->Length / 2], u'\0');
  EXPECT_EQ(*static_cast<std::uint32_t*>(copy->GetFieldPointer(kU32Field)), u32);

  void* out = nullptr;
  ASSERT_EQ(copy->QueryInterface(IEnhanceEvent::kInterfaceId, &out), STATUS_SUCCESS);
  auto* enhance = static_cast<IEnhanceEvent*>(out);
  Bytes large(4096, 0x5A);
  _SIZED_BUFFER buffer{static_cast<std::uint32_t>(large.size()), large.data()};
  EXPECT_EQ(enhance->EnhanceFieldData(bus_.get(), kBufferField, &buffer), STATUS_SUCCESS);
  enhance->Release();
  std::fill(large.begin(), large.end(), std::uint8_t{0});
  const auto* sized = static_cast<const _SIZED_BUFFER*>(copy->GetFieldPointer(kBufferField));
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(Bytes(sized->Buffer, sized->Buffer + sized->Length), Bytes(4096, 0x5A));
  EXPECT_EQ(ToU16(string), u"kept after the package");
}

TEST_F(PackagedEvents, FieldsTheManifestDoesNotListForTheTypeAreLeftOut) {
  IEvent* event = nullptr;
  ASSERT_EQ(Events::ConfigurationLoaded::Create(nullptr, kEmptyType, 1, 2, 3, 4, nullptr, &event), STATUS_SUCCESS);
  events_.push_back(event);
  ASSERT_EQ(Package(event), STATUS_SUCCESS);
  EXPECT_EQ(size_, 8u);
}

TEST_F(PackagedEvents, ATypeTheManifestLacksIsNotPackaged) {
  IEvent* event = nullptr;
  ASSERT_EQ(Events::ConfigurationLoaded::Create(nullptr, kUnknownType, 1, 2, 3, 4, nullptr, &event), STATUS_SUCCESS);
  events_.push_back(event);
  EXPECT_EQ(Package(event), STATUS_NOT_FOUND);
  EXPECT_EQ(package_, nullptr);
  EXPECT_EQ(size_, 0u);
}

TEST_F(PackagedEvents, ConfigurationLoadedOfTheGeneratedManifestRoundTrips) {
  ManifestBus schemaBus;
  Utf16 name(u"Zero");
  IEvent* event = nullptr;
  ASSERT_EQ(Events::ConfigurationLoaded::Create(nullptr, 0x108000AA, 3, 4, 5, 6, &name.string, &event), STATUS_SUCCESS);
  events_.push_back(event);
  ASSERT_EQ(PackageEvent(&schemaBus, event, &package_, &size_), STATUS_SUCCESS);
  IEvent* copy = nullptr;
  ASSERT_EQ(UnpackageEvent(&schemaBus, package_, size_, &copy), STATUS_SUCCESS);
  events_.push_back(copy);
  EXPECT_EQ(ToU16(static_cast<const UNICODE_STRING*>(copy->GetFieldPointer(15))), u"Zero");
  EXPECT_EQ(*static_cast<std::uint32_t*>(copy->GetFieldPointer(49)), 3u);
  EXPECT_EQ(*static_cast<std::uint64_t*>(copy->GetFieldPointer(1)),
            *static_cast<std::uint64_t*>(event->GetFieldPointer(1)));
}

TEST_F(PackagedEvents, HostileBuffersAreRefusedWhole) {
  const std::uint32_t u32 = 5;
  const Bytes valid = Writer(kTestType, 2).String(kStringField, u"ok").U32(kU32Field, u32).bytes;
  Bytes truncatedValue = valid;
  truncatedValue.pop_back();
  Bytes trailing = valid;
  trailing.push_back(0);
  Bytes oversize(65537, 0);
  std::memcpy(oversize.data(), valid.data(), 8);
  struct Case {
    const char* what;
    Bytes bytes;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"shorter than the head", Bytes{1, 0, 0}, STATUS_INVALID_BUFFER_SIZE},
      {"over 64 KiB", oversize, STATUS_INVALID_BUFFER_SIZE},
      {"count beyond the records", Writer(kTestType, 3).String(kStringField, u"ok").U32(kU32Field, u32).bytes,
       STATUS_INVALID_PARAMETER},
      {"bytes after the counted records", trailing, STATUS_INVALID_PARAMETER},
      {"record head cut short", Writer(kTestType, 1).Put<std::uint16_t>(kU32Field).Put<std::uint16_t>(4).bytes,
       STATUS_INVALID_PARAMETER},
      {"value cut short", truncatedValue, STATUS_INVALID_PARAMETER},
      {"length past the end", Writer(kTestType, 1).Record(kU32Field, 4, 0xFFFFFFFFFFFFFFF0ull).Put(u32).bytes,
       STATUS_INVALID_PARAMETER},
      {"string count not L - 2",
       Writer(kTestType, 1).Record(kStringField, 0xA006, 6).Put<std::uint16_t>(2).Put<std::uint32_t>(0).bytes,
       STATUS_INVALID_PARAMETER},
      {"string shorter than its count", Writer(kTestType, 1).Record(kStringField, 0xA006, 1).Put<std::uint8_t>(0).bytes,
       STATUS_INVALID_PARAMETER},
      {"buffer count not L - 4",
       Writer(kTestType, 1).Record(kBufferField, 0xC02A, 6).Put<std::uint32_t>(4).Put<std::uint16_t>(0).bytes,
       STATUS_INVALID_PARAMETER},
      {"string record for a scalar field",
       Writer(kTestType, 1).Record(kU64Field, 0xA006, 10).Put<std::uint16_t>(8).Put<std::uint64_t>(0).bytes,
       STATUS_INVALID_PARAMETER},
      {"scalar length not its size", Writer(kTestType, 1).Record(kU32Field, 4, 8).Put<std::uint64_t>(1).bytes,
       STATUS_INVALID_PARAMETER},
      {"odd string byte count",
       Writer(kTestType, 1)
           .Record(kStringField, 0xA006, 9)
           .Put<std::uint16_t>(7)
           .Put<std::uint32_t>(0)
           .Put<std::uint16_t>(0)
           .Put<std::uint8_t>(0)
           .bytes,
       QvStatus(0xE0080017)},
      {"reference record", Writer(kTestType, 1).Record(kTagField, 0x8817, 8).Put<std::uint64_t>(0x1000).bytes,
       STATUS_NOT_IMPLEMENTED},
      {"field twice", Writer(kTestType, 3).String(kStringField, u"a").U32(kU32Field, 1).U32(kU32Field, 2).bytes,
       QvStatus(0xE003000E)},
      {"field absent from the manifest", Writer(kTestType, 1).Record(kAbsentField, 4, 4).Put(u32).bytes,
       STATUS_UNSUCCESSFUL},
      {"field not listed for the type", Writer(kTestType, 1).U32(kUnlistedField, 1).bytes, STATUS_NOT_FOUND},
      {"required field missing", Writer(kTestType, 1).U32(kU32Field, 1).bytes, STATUS_NOT_FOUND},
      {"type the manifest lacks", Writer(kUnknownType, 0).bytes, STATUS_NOT_FOUND},
  };
  for (const Case& c : cases) {
    IEvent* event = reinterpret_cast<IEvent*>(0x1);  // must come back null
    EXPECT_EQ(Unpackage(c.bytes, &event), c.status) << c.what;
    EXPECT_EQ(event, nullptr) << c.what;
  }
  IEvent* event = nullptr;
  EXPECT_EQ(Unpackage(valid, &event), STATUS_SUCCESS);
  EXPECT_EQ(*static_cast<std::uint32_t*>(event->GetFieldPointer(kU32Field)), u32);
}

TEST_F(PackagedEvents, BuffersAtAnyAlignmentAreRead) {
  const Bytes valid = Writer(kTestType, 2).String(kStringField, u"ok").U32(kU32Field, 9).bytes;
  Bytes shifted(valid.size() + 1);
  std::memcpy(shifted.data() + 1, valid.data(), valid.size());
  IEvent* event = nullptr;
  ASSERT_EQ(UnpackageEvent(bus_.get(), shifted.data() + 1, static_cast<std::uint32_t>(valid.size()), &event),
            STATUS_SUCCESS);
  events_.push_back(event);
  EXPECT_EQ(ToU16(static_cast<const UNICODE_STRING*>(event->GetFieldPointer(kStringField))), u"ok");
}

// The fuzz target's seeds are real packages of events of the generated manifest. Setting
// QV_WRITE_PACKAGED_EVENT_CORPUS rewrites them; every run checks that each seed still unpackages.
TEST(PackagedEventCorpus, SeedsAreRealPackagesOfTheGeneratedManifest) {
  const std::filesystem::path corpus = std::filesystem::path(QV_SOURCE_DIR) / "Fuzz/PackagedEvent/corpus";
  ManifestBus bus;
  if (std::getenv("QV_WRITE_PACKAGED_EVENT_CORPUS") != nullptr) {
    std::filesystem::create_directories(corpus);
    int written = 0;
    std::uint32_t seed = 0;
    for (const auto& info : Events::Schema::EventInfoManifest()) {
      if (written >= 16 || ++seed % 9 != 0) continue;
      IEvent* event = nullptr;
      if (BuildSampleEvent(&bus, info.eventType, seed, 3 + seed % 20, &event) != STATUS_SUCCESS) continue;
      _PACKAGED_EVENT* package = nullptr;
      std::uint32_t size = 0;
      ASSERT_EQ(PackageEvent(&bus, event, &package, &size), STATUS_SUCCESS);
      char name[32];
      std::snprintf(name, sizeof(name), "event-%08x", info.eventType);
      std::ofstream(corpus / name, std::ios::binary).write(reinterpret_cast<const char*>(package), size);
      PackageEventFree(package);
      event->Release();
      ++written;
    }
    ASSERT_GT(written, 8);
  }
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    IEvent* event = nullptr;
    EXPECT_EQ(UnpackageEvent(&bus, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &event), STATUS_SUCCESS)
        << entry.path();
    if (event != nullptr) event->Release();
    ++seeds;
  }
  EXPECT_GT(seeds, 8);
}

}  // namespace

namespace {

// Packagers on several threads read one completed event (each with its own size look-ups) while two
// writers enhance it: every package is whole, unpackages, and carries each present value intact.
TEST(PackagedEventConcurrency, PackagingWhileFieldsAreAddedGivesWholePackages) {
  TestBus bus;
  const ManyFieldsEvent many(bus.get());
  ASSERT_TRUE(many.Ready());
  IEvent* event = many.Event();

  std::atomic<int> faults{0};
  const auto packager = [&](const std::atomic<bool>& done) {
    // At least a few rounds after the writers finish, so the last ones see every field.
    for (int after = 0; after < 3; after += done.load(std::memory_order_acquire) ? 1 : 0) {
      _PACKAGED_EVENT* package = nullptr;
      std::uint32_t size = 0;
      if (PackageEvent(bus.get(), event, &package, &size) != STATUS_SUCCESS) {
        faults.fetch_add(1);
        continue;
      }
      IEvent* copy = nullptr;
      if (UnpackageEvent(bus.get(), package, size, &copy) != STATUS_SUCCESS) {
        faults.fetch_add(1);
      } else {
        faults.fetch_add(ManyFieldsEvent::WrongValues(copy, 0x3000u, u'y'));
        copy->Release();
      }
      PackageEventFree(package);
    }
  };
  faults += many.FillWhileReading(bus.get(), 0x3000u, u'y', packager);
  EXPECT_EQ(faults.load(), 0);
  _PACKAGED_EVENT* package = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(PackageEvent(bus.get(), event, &package, &size), STATUS_SUCCESS);
  IEvent* copy = nullptr;
  ASSERT_EQ(UnpackageEvent(bus.get(), package, size, &copy), STATUS_SUCCESS);
  EXPECT_EQ(ManyFieldsEvent::WrongValues(copy, 0x3000u, u'y'), 0);
  for (std::uint16_t i = 0; i < kManyFieldCount; ++i) {
    EXPECT_NE(copy->GetFieldPointer(static_cast<std::uint16_t>(kManyFieldsBase + i)), nullptr) << i;
  }
  copy->Release();
  PackageEventFree(package);
}

}  // namespace

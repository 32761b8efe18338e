// Named cases of the typed layer: ids and classes, wrapping and references, download-completion events,
// getters on core events that lack their fields, strings and data a field cannot hold.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "Events/Typed/EventClasses.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Source/Events/Typed/TypedEventSupport.h"
#include "Tests/Source/Events/Typed/TypedFixture.h"

namespace TypedTest {
namespace {

// A core event of any type holding only the fields a test gives it.
class BareEvent final : public QVComponent<IEvent> {
 public:
  explicit BareEvent(_QV_EVENT_TYPE type) : QVComponent(nullptr), type_(type) {}
  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t fieldId) override {
    auto found = fields_.find(fieldId);
    return found == fields_.end() ? nullptr : found->second;
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }
  void Put(std::uint16_t fieldId, void* value) { fields_[fieldId] = value; }

 private:
  _QV_EVENT_TYPE type_;
  std::map<std::uint16_t, void*> fields_;
};

// Releases the test's own reference at the end of the scope.
struct BareEventRef {
  explicit BareEventRef(_QV_EVENT_TYPE type) : event(new BareEvent(type)) {}
  ~BareEventRef() { event->Release(); }
  BareEvent* event;
};

constexpr UuidBytes kUuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

using TypedEventIds = TypedFixture;

TEST_F(TypedEventIds, SubclassForAnswersExactlyTheRegisteredIds) {
  const struct {
    std::uint32_t id;
    const char* name;  // null: no class
  } cases[] = {
      {0x168000AC, "QVEventAgentOnlineMacV13"},
      {0x100000AA, "QVEventConfigurationLoadedMac"},
      {0x1E0000E3, "QVEventFileInfoMacErr"},
      {0x1E80045A, "QVEventLocalFileInfoMacErrV1"},
      {0x11800221, "QVEventNetworkDataIP4MacV3"},
      {0x14800221, "QVEventNetworkDataIP4MacV9"},
      {0x120002B8, "QVEventQuarantineFileMacV4"},
      {0x1180044A, "QVEventBaseVnodeOperationMacV3"},
      {0x100000ED, nullptr},  // version 0 of the user-identity family
      {0x10800221, nullptr},  // version 1 of a family that starts at 3
      {0x170000AC, nullptr},  // version 14 of agent online
      {0x000000AA, nullptr},  // without bit 28
      {0, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const QVEventClass* cls = QVEvent::subclassFor(c.id);
    if (c.name == nullptr) {
      EXPECT_EQ(cls, nullptr);
    } else {
      ASSERT_NE(cls, nullptr);
      EXPECT_EQ(cls->name, c.name);
      EXPECT_EQ(cls->eventId, c.id);
    }
  }
}

TEST_F(TypedEventIds, SuperclassChainsFollowVersionsAndErrorVariantsDeriveFromTheNewest) {
  EXPECT_EQ(QVEventAgentOnlineMacV13::kClass.superclass, &QVEventAgentOnlineMacV12::kClass);
  EXPECT_EQ(QVEventAgentOnlineMac::kClass.superclass, &QVEvent::kClass);
  EXPECT_EQ(QVEventFileInfoMacErr::kClass.superclass, &QVEventFileInfoMacV3::kClass);
  EXPECT_EQ(QVEventLocalFileInfoMacErrV1::kClass.superclass, &QVEventLocalFileInfoMacV3::kClass);
  EXPECT_EQ(QVEventNetworkDataIP4MacV3::kClass.superclass, &QVEvent::kClass);
  EXPECT_TRUE(QVEventAgentOnlineMacV13::kClass.isSubclassOf(QVEventAgentOnlineMac::kClass));
  EXPECT_FALSE(QVEventAgentOnlineMac::kClass.isSubclassOf(QVEventAgentOnlineMacV13::kClass));
}

using TypedEventBuild = TypedFixture;

TEST_F(TypedEventBuild, ConfigurationLoadedWithThreeValuesCarriesExactlyThoseFields) {
  const auto event = QVEventConfigurationLoadedMac::initWithContextTimeStamp({
      .contextTimeStamp = QVInt64Number::numberWithValue(-5),
      .configurationVersion = QVUInt32Number::numberWithValue(7),
      .targetFileName = "zero.cfg",
      .universalFields = nullptr,
  });
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->eventId(), 0x100000AAu);
  EXPECT_EQ(event->event()->GetEventType(), 0x100000AAu);
  for (std::uint16_t id : {1, 49, 15}) EXPECT_NE(event->event()->GetFieldPointer(id), nullptr) << id;
  for (std::uint16_t id : {503, 600, 667, 702, 716, 878, 910}) {
    EXPECT_EQ(event->event()->GetFieldPointer(id), nullptr) << id;
  }
  EXPECT_EQ(event->contextTimeStamp()->value(), -5);
  EXPECT_EQ(event->configurationVersion()->value(), 7u);
  EXPECT_EQ(event->targetFileName(), "zero.cfg");
}

TEST_F(TypedEventBuild, OneUniversalFieldAddsOnlyItsField) {
  auto universal = std::make_shared<QVUniversalFields>();
  universal->setCloudRequestId(kUuid);
  const auto event = QVEventConfigurationLoadedMac::initWithContextTimeStamp({
      .contextTimeStamp = QVInt64Number::numberWithValue(1),
      .configurationVersion = QVUInt32Number::numberWithValue(2),
      .targetFileName = "a",
      .universalFields = universal,
  });
  ASSERT_NE(event, nullptr);
  for (std::uint16_t id : {503, 667, 702, 716, 878, 910}) {
    EXPECT_EQ(event->event()->GetFieldPointer(id), nullptr) << id;
  }
  // The core event holds the GUID byte order; the getter gives the UUID back.
  const auto* guid = static_cast<const _SIZED_BUFFER*>(event->event()->GetFieldPointer(600));
  ASSERT_NE(guid, nullptr);
  ASSERT_EQ(guid->Length, 16u);
  const std::uint8_t expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(0, std::memcmp(guid->Buffer, expected, 16));
  EXPECT_EQ(event->cloudRequestId(), kUuid);
}

TEST_F(TypedEventBuild, StringsAndDataThatAFieldCannotHoldMakeTheInitializerFail) {
  const auto build = [](std::string name) {
    return QVEventConfigurationLoadedMac::initWithContextTimeStamp({
        .contextTimeStamp = QVInt64Number::numberWithValue(1),
        .configurationVersion = QVUInt32Number::numberWithValue(2),
        .targetFileName = std::move(name),
        .universalFields = nullptr,
    });
  };
  EXPECT_NE(build(std::string(1000, 'x')), nullptr);
  // The object layer's counted strings stop below 32768 bytes of UTF-16: 16383 characters come back
  // whole, one more is refused, and so are byte counts that a 16-bit length would wrap (40000
  // characters are 80000 bytes, 14464 after the wrap).
  const auto longest = build(std::string(16383, 'x'));
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->targetFileName(), std::string(16383, 'x'));
  EXPECT_EQ(build(std::string(16384, 'x')), nullptr);
  EXPECT_EQ(build(std::string(40000, 'x')), nullptr);
  EXPECT_EQ(build(std::string(65536, 'x')), nullptr);
  EXPECT_EQ(build(std::string(70000, 'x')), nullptr);
  EXPECT_EQ(build("bad \xC3"), nullptr);  // not UTF-8

  // A byte count that a 32-bit length cannot describe is refused before any byte is read.
  ObjCPopulator populator;
  ASSERT_EQ(populator.Initialize(QVEventConfigurationLoadedMac::kEventId), STATUS_SUCCESS);
  const std::uint8_t byte = 0;
  EXPECT_EQ(populator.SetFieldBytes(15, &byte, std::size_t{1} << 32), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(populator.Builder()->GetFieldData(15), nullptr);
}

TEST_F(TypedEventBuild, NilOptionalArgumentSucceedsNilRequiredArgumentFails) {
  QVEventAgentOnlineMacV2::Arguments arguments{
      .contextTimeStamp = QVInt64Number::numberWithValue(1),
      .configurationVersion = QVUInt32Number::numberWithValue(2),
      .targetFileName = "t",
      .configIDBase = QVUInt32Number::numberWithValue(3),
      .configIDBuild = QVUInt32Number::numberWithValue(4),
      .configIDPlatform = QVUInt32Number::numberWithValue(5),
      .agentVersion = "7.1",
      .computerName = "host",
      .agentLoadFlags = QVUInt32Number::numberWithValue(6),
      .agentLocalTime = QVInt64Number::numberWithValue(7),
      .biosManufacturer = std::nullopt,
      .biosVersion = "v",
      .biosReleaseDate = "d",
      .systemManufacturer = "m",
      .systemProductName = "p",
      .moboManufacturer = "mm",
      .moboProductName = "mp",
      .chasisManufacturer = "c",
      .universalFields = nullptr,
  };
  const auto built = QVEventAgentOnlineMacV2::initWithContextTimeStamp(arguments);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->event()->GetFieldPointer(423), nullptr);
  EXPECT_FALSE(built->biosManufacturer().has_value());
  EXPECT_EQ(built->biosVersion(), "v");

  arguments.computerName = std::nullopt;
  EXPECT_EQ(QVEventAgentOnlineMacV2::initWithContextTimeStamp(arguments), nullptr);
}

TEST_F(TypedEventBuild, WithoutAnEventBusTheInitializerFails) {
  testBus = nullptr;
  EXPECT_EQ(QVEventBusInitializationMacV1::initWithUniversalFields({.universalFields = nullptr}), nullptr);
  ObjCPopulator populator;
  EXPECT_EQ(populator.Initialize(QVEventBusInitializationMacV1::kEventId), STATUS_QV_NO_EVENT_BUS);
  EXPECT_EQ(populator.Builder(), nullptr);
}

TEST_F(TypedEventBuild, AScopedBuildBusBuildsOnItsThreadWhenNoBusIsCurrent) {
  // The bus a component holds (one a stop has made retiring: no look-up hands it out) still builds.
  testBus = nullptr;
  {
    TypedEvents::ScopedBuildBus scope(&bus_);
    auto built = QVEventBusInitializationMacV1::initWithUniversalFields({.universalFields = nullptr});
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->eventId(), QVEventBusInitializationMacV1::kEventId);
    // Only on its own thread.
    std::thread([] {
      EXPECT_EQ(QVEventBusInitializationMacV1::initWithUniversalFields({.universalFields = nullptr}), nullptr);
    }).join();
  }
  EXPECT_EQ(QVEventBusInitializationMacV1::initWithUniversalFields({.universalFields = nullptr}), nullptr)
      << "the scope has ended";
}

TEST_F(TypedEventBuild, BuilderThatCannotBeCreatedFailsInitialize) {
  TypedEvents::SetCoreLookups({&TestBusLookup, [](void*, std::uint32_t, std::uint32_t, void** out) {
                                 *out = nullptr;
                                 return STATUS_INSUFFICIENT_RESOURCES;
                               }});
  ObjCPopulator populator;
  EXPECT_EQ(populator.Initialize(QVEventBusInitializationMacV1::kEventId), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(populator.Builder(), nullptr);
}

TEST_F(TypedEventBuild, InitializerWithoutFieldsBuildsItsId) {
  const auto event = QVEventQuarantineRundownMacV1::initWithUniversalFields({.universalFields = nullptr});
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->eventId(), QVEventQuarantineRundownMacV1::kEventId);
  EXPECT_EQ(&event->eventClass(), &QVEventQuarantineRundownMacV1::kClass);
}

// A wrapper whose allocation fails once it has seen the event: it keeps one reference of its own so
// that the test can tell what Complete left on the event.
struct UnallocatableWrapper {
  static inline IEvent* seen = nullptr;
  static inline std::uint32_t countWhenSeen = 0;  // with the reference that Complete holds
  explicit UnallocatableWrapper(IEvent& event) {
    countWhenSeen = event.GetRefCountUnsafe();
    event.AddRef();
    seen = &event;
    throw std::bad_alloc();
  }
};

TEST_F(TypedEventBuild, AWrapperThatCannotBeAllocatedReleasesTheCompletedEvent) {
  ObjCPopulator populator;
  ASSERT_EQ(populator.Initialize(QVEventQuarantineRundownMacV1::kEventId), STATUS_SUCCESS);
  UnallocatableWrapper::seen = nullptr;
  EXPECT_EQ(TypedEvents::Complete<UnallocatableWrapper>(populator), nullptr);
  ASSERT_NE(UnallocatableWrapper::seen, nullptr);
  // Complete's reference is gone and the wrapper's own one took its place.
  EXPECT_EQ(UnallocatableWrapper::seen->GetRefCountUnsafe(), UnallocatableWrapper::countWhenSeen);
  UnallocatableWrapper::seen->Release();
}

TEST_F(TypedEventBuild, EventTypeForCoreEvent) {
  BareEventRef bare(0x108002B1);
  EXPECT_EQ(QVEvent::eventTypeForCoreEvent(bare.event), 0x108002B1u);
  EXPECT_EQ(QVEvent::eventTypeForCoreEvent(nullptr), 0u);
}

using TypedEventWrap = TypedFixture;

TEST_F(TypedEventWrap, WrapPicksTheRegisteredClassAndHoldsOneReference) {
  const struct {
    std::uint32_t id;
    const QVEventClass* cls;
  } cases[] = {
      {0x120002B8, &QVEventQuarantineFileMacV4::kClass},
      {0x1180044A, &QVEventBaseVnodeOperationMacV3::kClass},
      {0x168000AC, &QVEventAgentOnlineMacV13::kClass},
      {0x1E0000E3, &QVEventFileInfoMacErr::kClass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cls->name));
    BareEventRef core(c.id);
    EXPECT_EQ(core.event->GetRefCountUnsafe(), 1u);
    auto wrapped = QVEventFactory::wrapEvent(core.event);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(&wrapped->eventClass(), c.cls);
    EXPECT_EQ(wrapped->eventId(), c.id);
    EXPECT_EQ(wrapped->event(), core.event);
    EXPECT_EQ(core.event->GetRefCountUnsafe(), 2u);
    wrapped.reset();
    EXPECT_EQ(core.event->GetRefCountUnsafe(), 1u);
  }
  auto quarantine = QVEventFactory::wrapEvent(BareEventRef(0x120002B8).event);
  EXPECT_NE(std::dynamic_pointer_cast<QVEventQuarantineFileMacV3>(quarantine), nullptr);  // a subclass of V3
}

TEST_F(TypedEventWrap, UnregisteredIdsWrapToNilAndLeaveTheEventUntouched) {
  for (std::uint32_t id : {0x11000221u, 0x11000222u, 0x170000ACu, 0u}) {  // V2 network data, ...
    BareEventRef core(id);
    EXPECT_EQ(QVEventFactory::wrapEvent(core.event), nullptr) << id;
    EXPECT_EQ(core.event->GetRefCountUnsafe(), 1u);
  }
  EXPECT_EQ(QVEventFactory::wrapEvent(nullptr), nullptr);
}

TEST_F(TypedEventWrap, GettersOfAnEventThatLacksItsFieldsAnswerEmpty) {
  // A core event of the type without its required fields, as an error variant or a manifest that
  // disagrees with the schema would give: no getter reads through a missing field.
  BareEventRef core(QVEventAgentOnlineMacV13::kEventId);
  const auto wrapped = std::dynamic_pointer_cast<QVEventAgentOnlineMacV13>(QVEventFactory::wrapEvent(core.event));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->contextTimeStamp(), nullptr);
  EXPECT_FALSE(wrapped->targetFileName().has_value());
  EXPECT_EQ(wrapped->cpuFeaturesMask(), nullptr);
  EXPECT_FALSE(wrapped->cloudRequestId().has_value());

  // The error variant inherits getters of fields it never carries.
  BareEventRef error(QVEventFileInfoMacErr::kEventId);
  const auto variant = std::dynamic_pointer_cast<QVEventFileInfoMacErr>(QVEventFactory::wrapEvent(error.event));
  ASSERT_NE(variant, nullptr);
  EXPECT_FALSE(variant->sHA256HashData().has_value());
}

TEST_F(TypedEventWrap, UuidFieldShorterThanSixteenBytesIsAbsent) {
  BareEventRef core(QVEventConfigurationLoadedMac::kEventId);
  std::uint8_t bytes[8] = {};
  _SIZED_BUFFER shortBuffer{8, bytes};
  core.event->Put(600, &shortBuffer);
  const auto wrapped = QVEventFactory::wrapEvent(core.event);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_FALSE(wrapped->cloudRequestId().has_value());
}

using TypedEventDownload = TypedFixture;

TEST_F(TypedEventDownload, CompletionIdChoosesTheInitializer) {
  const auto build = [](std::uint32_t id) {
    return QVEvent::downloadCompletionEventWithCompletionEventId(
        id, "file.bin", QVUInt32Number::numberWithValue(3), "text", QVUInt16Number::numberWithValue(404),
        std::vector<std::uint8_t>(32, 0xAB), QVUInt32Number::numberWithValue(99), nullptr);
  };
  const auto withId = build(0x108000B8);
  ASSERT_NE(withId, nullptr);
  EXPECT_EQ(&withId->eventClass(), &QVEventManifestDownloadCompleteMacV1::kClass);
  const auto& v1 = dynamic_cast<const QVEventManifestDownloadCompleteMacV1&>(*withId);
  EXPECT_EQ(v1.id_()->value(), 99u);
  EXPECT_EQ(v1.status_()->value(), 3u);
  EXPECT_EQ(v1.cloudErrorCode()->value(), 404);
  EXPECT_EQ(v1.targetFileName(), "file.bin");
  EXPECT_EQ(v1.errorText(), "text");
  EXPECT_EQ(v1.sHA256HashData(), std::vector<std::uint8_t>(32, 0xAB));

  const auto withoutId = build(0x100000B8);
  ASSERT_NE(withoutId, nullptr);
  EXPECT_EQ(&withoutId->eventClass(), &QVEventManifestDownloadCompleteMac::kClass);
  EXPECT_EQ(withoutId->event()->GetFieldPointer(47), nullptr);  // the id is dropped

  EXPECT_EQ(build(QVEventAgentOnlineMacV13::kEventId), nullptr);
  EXPECT_EQ(build(0x1FF000B8), nullptr);
}

// The populator against a test event type with one field of every value class, signed ones included.
class TypedPopulator : public TypedFixture {
 protected:
  static constexpr _QV_EVENT_TYPE kType = 0x1F000FFF;
  void SetUp() override {
    TypedFixture::SetUp();
    const std::pair<std::uint16_t, std::uint16_t> fields[] = {
        {9001, 0x2000},  // string
        {9002, 0x4000},  // sized buffer
        {9003, 0x4000},  // UUID
        {9004, 0x8817},  // tag collection
        {9005, 12},     {9006, 11}, {9007, 3}, {9008, 1},
    };
    std::vector<_EVENT_FIELD_DATA> list;
    std::uint16_t ordinal = 1;
    for (const auto& [id, type] : fields) {
      bus_.AddField(id, type);
      list.push_back({id, ordinal++, kEventFieldOptional});
    }
    bus_.AddEventType(kType, list);
    ASSERT_EQ(populator_.Initialize(kType), STATUS_SUCCESS);
  }
  const void* Field(std::uint16_t id) { return populator_.Builder()->GetFieldData(id); }

  ObjCPopulator populator_;
};

TEST_F(TypedPopulator, NilValuesSucceedAndLeaveFieldsUnset) {
  EXPECT_EQ(populator_.SetFieldData(9001, std::optional<std::string>{}), STATUS_SUCCESS);
  EXPECT_EQ(populator_.SetFieldData(9002, std::optional<std::vector<std::uint8_t>>{}), STATUS_SUCCESS);
  EXPECT_EQ(populator_.SetFieldData(9003, std::optional<UuidBytes>{}), STATUS_SUCCESS);
  EXPECT_EQ(populator_.SetFieldData(9004, std::shared_ptr<QVTagNumberSet>{}), STATUS_SUCCESS);
  EXPECT_EQ(populator_.SetFieldData(9005, std::shared_ptr<QVInt8Number>{}), STATUS_SUCCESS);
  EXPECT_EQ(populator_.SetUniversalFields(nullptr), STATUS_SUCCESS);
  for (std::uint16_t id = 9001; id <= 9008; ++id) EXPECT_EQ(Field(id), nullptr) << id;
}

TEST_F(TypedPopulator, ValuesReachTheBuilderInTheCoreForm) {
  ASSERT_EQ(populator_.SetFieldData(9001, std::optional<std::string>{"h\xC3\xA9"}), STATUS_SUCCESS);
  const auto* text = static_cast<const UNICODE_STRING*>(Field(9001));
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->Length, 4u);
  EXPECT_EQ(text->Buffer[0], u'h');
  EXPECT_EQ(text->Buffer[1], u'\u00E9');

  ASSERT_EQ(populator_.SetFieldData(9002, std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>{}}),
            STATUS_SUCCESS);
  const auto* empty = static_cast<const _SIZED_BUFFER*>(Field(9002));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Length, 0u);

  ASSERT_EQ(populator_.SetFieldData(9003, std::optional<UuidBytes>{kUuid}), STATUS_SUCCESS);
  const auto* guid = static_cast<const _SIZED_BUFFER*>(Field(9003));
  ASSERT_NE(guid, nullptr);
  const std::uint8_t expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  ASSERT_EQ(guid->Length, 16u);
  EXPECT_EQ(0, std::memcmp(guid->Buffer, expected, 16));

  ASSERT_EQ(populator_.SetFieldData(9005, QVInt8Number::numberWithValue(-2)), STATUS_SUCCESS);
  ASSERT_EQ(populator_.SetFieldData(9006, QVInt16Number::numberWithValue(-300)), STATUS_SUCCESS);
  ASSERT_EQ(populator_.SetFieldData(9007, QVInt32Number::numberWithValue(-70000)), STATUS_SUCCESS);
  ASSERT_EQ(populator_.SetFieldData(9008, QVUInt64Number::numberWithValue(0xFEDCBA9876543210ull)), STATUS_SUCCESS);
  std::int8_t i8;
  std::int16_t i16;
  std::int32_t i32;
  std::uint64_t u64;
  std::memcpy(&i8, Field(9005), 1);
  std::memcpy(&i16, Field(9006), 2);
  std::memcpy(&i32, Field(9007), 4);
  std::memcpy(&u64, Field(9008), 8);
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(i16, -300);
  EXPECT_EQ(i32, -70000);
  EXPECT_EQ(u64, 0xFEDCBA9876543210ull);
}

TEST_F(TypedPopulator, EmptyTagSetStillSetsAnEmptyCollection) {
  ASSERT_EQ(populator_.SetFieldData(9004, std::make_shared<QVTagNumberSet>()), STATUS_SUCCESS);
  auto* const* collection = static_cast<Tags::ITagCollection* const*>(Field(9004));
  ASSERT_NE(collection, nullptr);
  ASSERT_NE(*collection, nullptr);
  EXPECT_EQ(QVTagNumberSet::setWithTagCollection(*collection)->count(), 0u);
}

TEST_F(TypedPopulator, FieldTheBuilderRefusesFailsWithItsStatus) {
  // A second value for a field already set.
  ASSERT_EQ(populator_.SetFieldData(9008, QVUInt64Number::numberWithValue(1)), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(populator_.SetFieldData(9008, QVUInt64Number::numberWithValue(2))));
  // A field the event type does not list.
  EXPECT_FALSE(NT_SUCCESS(populator_.SetFieldData(15, std::optional<std::string>{"x"})));
}

}  // namespace
}  // namespace TypedTest

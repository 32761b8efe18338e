// Runs over every generated class: build with a value for every field, wrap the core event again and
// read every field back; leave each optional field nil; leave each required field nil; set the
// universal fields.

#include <gtest/gtest.h>

#include <set>

#include "Source/Events/Schema/EventSchemaTables.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Events/Typed/TypedEventCase.h"
#include "Tests/Source/Events/Typed/TypedFixture.h"

namespace TypedTest {
namespace {

std::shared_ptr<QVUniversalFields> AllUniversalFields() {
  auto fields = std::make_shared<QVUniversalFields>();
  fields->setConfigBuild("build 7.1");
  fields->setCloudRequestId(
      UuidBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  fields->setConfigStateHash(QVUInt32Number::numberWithValue(0xDEADBEEF));
  fields->setConfigStateIndex(QVUInt32Number::numberWithValue(42));
  fields->setSensorRequestId(UuidBytes{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x0F});
  fields->setEntitlements(QVUInt64Number::numberWithValue(0x8000000000000001ull));
  fields->setEffectiveTransmissionClass(QVUInt8Number::numberWithValue(0xFE));
  return fields;
}

bool HasNoUniversalField(const QVEvent& event) {
  return !event.configBuild() && !event.cloudRequestId() && event.configStateHash() == nullptr &&
         event.configStateIndex() == nullptr && !event.sensorRequestId() && event.entitlements() == nullptr &&
         event.effectiveTransmissionClass() == nullptr;
}

using TypedEventTable = TypedFixture;

TEST_F(TypedEventTable, TableHoldsEveryClassOfTheSchemaUnderItsOwnId) {
  const auto cases = AllCases();
  ASSERT_EQ(cases.size(), 251u);
  ASSERT_EQ(cases.size(), Events::Schema::EventClasses().size());
  std::set<std::uint32_t> ids;
  for (const TypedEventCase& c : cases) {
    SCOPED_TRACE(std::string(c.cls->name));
    EXPECT_TRUE(ids.insert(c.cls->eventId).second);
    EXPECT_EQ(QVEvent::subclassFor(c.cls->eventId), c.cls);
    const auto* info = Events::Schema::FindEventClass(c.cls->eventId);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->className, c.cls->name);
    // The superclass chain of the schema, ending at QVEvent.
    const QVEventClass* expectedSuper =
        info->superclassId == 0 ? &QVEvent::kClass : QVEvent::subclassFor(info->superclassId);
    EXPECT_EQ(c.cls->superclass, expectedSuper);
    EXPECT_TRUE(c.cls->isSubclassOf(QVEvent::kClass));
  }
}

TEST_F(TypedEventTable, EveryFieldSetIsReadBackThroughBothTheBuiltAndTheWrappedObject) {
  for (const TypedEventCase& c : AllCases()) {
    SCOPED_TRACE(std::string(c.cls->name));
    const auto built = c.build(Samples{});
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(&built->eventClass(), c.cls);
    EXPECT_EQ(built->eventId(), c.cls->eventId);
    ASSERT_NE(built->event(), nullptr);
    EXPECT_EQ(built->event()->GetEventType(), c.cls->eventId);
    EXPECT_TRUE(HasNoUniversalField(*built));

    const auto wrapped = QVEventFactory::wrapEvent(built->event());
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(&wrapped->eventClass(), c.cls);
    EXPECT_EQ(wrapped->event(), built->event());
    for (const CaseField& field : c.fields) {
      SCOPED_TRACE("field " + std::to_string(field.id));
      const SampleValue expected = Samples::Expected(field.id, field.kind);
      EXPECT_EQ(c.read(*wrapped, field.id), expected);
      EXPECT_EQ(c.read(*built, field.id), expected);
    }
  }
}

TEST_F(TypedEventTable, NilOptionalFieldStaysAbsentAndTheOthersArePresent) {
  for (const TypedEventCase& c : AllCases()) {
    for (const CaseField& nil : c.fields) {
      if (!nil.optional) continue;
      SCOPED_TRACE(std::string(c.cls->name) + " nil field " + std::to_string(nil.id));
      const auto built = c.build(Samples{.nilField = nil.id, .universal = nullptr});
      ASSERT_NE(built, nullptr);
      EXPECT_EQ(built->event()->GetFieldPointer(nil.id), nullptr);
      for (const CaseField& field : c.fields) {
        const SampleValue expected = field.id == nil.id ? SampleValue{} : Samples::Expected(field.id, field.kind);
        EXPECT_EQ(c.read(*built, field.id), expected) << "field " << field.id;
      }
    }
  }
}

TEST_F(TypedEventTable, NilRequiredFieldMakesTheInitializerFail) {
  int required = 0;
  for (const TypedEventCase& c : AllCases()) {
    for (const CaseField& nil : c.fields) {
      if (nil.optional) continue;
      ++required;
      SCOPED_TRACE(std::string(c.cls->name) + " nil field " + std::to_string(nil.id));
      EXPECT_EQ(c.build(Samples{.nilField = nil.id, .universal = nullptr}), nullptr);
    }
  }
  EXPECT_GT(required, 0);
}

TEST_F(TypedEventTable, UniversalFieldsAppearExactlyAsSet) {
  const auto universal = AllUniversalFields();
  for (const TypedEventCase& c : AllCases()) {
    SCOPED_TRACE(std::string(c.cls->name));
    const auto built = c.build(Samples{.universal = universal});
    ASSERT_NE(built, nullptr);
    const auto wrapped = QVEventFactory::wrapEvent(built->event());
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->configBuild(), universal->configBuild());
    EXPECT_EQ(wrapped->cloudRequestId(), universal->cloudRequestId());
    EXPECT_EQ(wrapped->sensorRequestId(), universal->sensorRequestId());
    ASSERT_NE(wrapped->configStateHash(), nullptr);
    EXPECT_EQ(wrapped->configStateHash()->value(), 0xDEADBEEFu);
    ASSERT_NE(wrapped->configStateIndex(), nullptr);
    EXPECT_EQ(wrapped->configStateIndex()->value(), 42u);
    ASSERT_NE(wrapped->entitlements(), nullptr);
    EXPECT_EQ(wrapped->entitlements()->value(), 0x8000000000000001ull);
    ASSERT_NE(wrapped->effectiveTransmissionClass(), nullptr);
    EXPECT_EQ(wrapped->effectiveTransmissionClass()->value(), 0xFE);
    for (const CaseField& field : c.fields) {
      EXPECT_EQ(c.read(*wrapped, field.id), Samples::Expected(field.id, field.kind)) << "field " << field.id;
    }
  }
}

}  // namespace
}  // namespace TypedTest

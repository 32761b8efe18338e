// The packaged event object: typed events to packaged bytes and back, what gives empty data or nil, and
// the ownership of the unpacked core event.

#include <gtest/gtest.h>

#include <string>

#include "Events/Typed/EventClasses.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Events/ObjectLayer/QVPackagedEvent.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Events/Typed/TypedFixture.h"

namespace {

using QVPackagedEventTest = TypedTest::TypedFixture;

std::shared_ptr<QVEvent> ConfigurationLoaded(const std::string& name) {
  return QVEventConfigurationLoadedMac::initWithContextTimeStamp({
      .contextTimeStamp = QVInt64Number::numberWithValue(-42),
      .configurationVersion = QVUInt32Number::numberWithValue(7),
      .targetFileName = name,
      .universalFields = nullptr,
  });
}

TEST_F(QVPackagedEventTest, RoundTripThroughBytes) {
  auto bus = QVFEventBus::initWithBusComponent(&bus_);
  auto typed = ConfigurationLoaded("zero.cfg");
  ASSERT_NE(typed, nullptr);
  auto outgoing = QVPackagedEvent::initWithEvent(typed);
  EXPECT_EQ(outgoing->event(), typed);
  EXPECT_EQ(outgoing->coreEvent(), nullptr);
  const std::vector<std::uint8_t> bytes = outgoing->data(bus);
  ASSERT_FALSE(bytes.empty());
  EXPECT_LE(bytes.size(), QVPackagedEvent::maxSize());

  auto incoming = QVPackagedEvent::initWithBytes(bytes, bus);
  ASSERT_NE(incoming, nullptr);
  EXPECT_EQ(incoming->event(), nullptr);
  ASSERT_NE(incoming->coreEvent(), nullptr);
  EXPECT_EQ(incoming->coreEvent()->GetEventType(), QVEventConfigurationLoadedMac::kEventId);
  auto back =
      std::dynamic_pointer_cast<QVEventConfigurationLoadedMac>(QVEventFactory::wrapEvent(incoming->coreEvent()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->contextTimeStamp()->value(), -42);
  EXPECT_EQ(back->configurationVersion()->value(), 7u);
  EXPECT_EQ(back->targetFileName(), "zero.cfg");

  // An object made from bytes has no typed event to package.
  EXPECT_TRUE(incoming->data(bus).empty());
}

TEST_F(QVPackagedEventTest, TheObjectOwnsTheUnpackedEventsReference) {
  auto bus = QVFEventBus::initWithBusComponent(&bus_);
  const std::vector<std::uint8_t> bytes = QVPackagedEvent::initWithEvent(ConfigurationLoaded("a"))->data(bus);
  auto incoming = QVPackagedEvent::initWithBytes(bytes, bus);
  ASSERT_NE(incoming, nullptr);
  IEvent* core = incoming->coreEvent();
  core->AddRef();
  EXPECT_EQ(core->GetRefCountUnsafe(), 2u);
  incoming.reset();
  EXPECT_EQ(core->GetRefCountUnsafe(), 1u) << "destruction gives the object's reference back";
  core->Release();
}

TEST_F(QVPackagedEventTest, BytesThatDoNotUnpackGiveNil) {
  auto bus = QVFEventBus::initWithBusComponent(&bus_);
  std::vector<std::uint8_t> bytes = QVPackagedEvent::initWithEvent(ConfigurationLoaded("abc"))->data(bus);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(QVPackagedEvent::initWithBytes(std::span(bytes).first(bytes.size() - 1), bus), nullptr);
  EXPECT_EQ(QVPackagedEvent::initWithBytes({}, bus), nullptr);
  EXPECT_EQ(QVPackagedEvent::initWithBytes(bytes, nullptr), nullptr);
  bytes.resize(QVPackagedEvent::maxSize() + 1);
  EXPECT_EQ(QVPackagedEvent::initWithBytes(bytes, bus), nullptr);
}

TEST_F(QVPackagedEventTest, NothingToPackageOrTooLargeGivesEmptyData) {
  auto bus = QVFEventBus::initWithBusComponent(&bus_);
  EXPECT_TRUE(QVPackagedEvent::initWithEvent(nullptr)->data(bus).empty());
  EXPECT_TRUE(QVPackagedEvent::initWithEvent(QVEvent::initWithEventId(0x100000AA))->data(bus).empty());

  // Two strings of 40000 bytes each: more than one packaged event can hold.
  IPopulateEvent* populator = nullptr;
  ASSERT_EQ(Events::PopulateEvent::CreatePopulator(bus_.GetConfigurationContext(), &populator), STATUS_SUCCESS);
  const std::u16string text(20000, u'x');
  const std::int64_t stamp = 1;
  const std::uint32_t version = 1;
  ASSERT_EQ(populator->SetEventType(QVEventConfigurationLoadedMac::kEventId, &bus_), STATUS_SUCCESS);
  ASSERT_EQ(populator->SetFieldData(1, &stamp), STATUS_SUCCESS);
  ASSERT_EQ(populator->SetFieldData(49, &version), STATUS_SUCCESS);
  ASSERT_EQ(populator->SetFieldDataRaw(15, text.data(), 40000), STATUS_SUCCESS);
  ASSERT_EQ(populator->SetFieldDataRaw(QVUniversalFields::kConfigBuildFieldId, text.data(), 40000), STATUS_SUCCESS);
  IEvent* core = nullptr;
  ASSERT_EQ(populator->EventCompleted(&core), STATUS_SUCCESS);
  populator->Release();
  auto large = QVEventFactory::wrapEvent(core);
  core->Release();
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(QVPackagedEvent::initWithEvent(large)->data(bus).empty());
}

}  // namespace

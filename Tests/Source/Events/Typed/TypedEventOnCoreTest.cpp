// The typed layer on the running core: with its default look-ups an initializer finds the current bus
// of the configuration manager and builds through the component manager's event builder.

#include <gtest/gtest.h>

#include "Events/Typed/EventClasses.h"
#include "Source/Events/Typed/ObjCPopulator.h"
#include "Tests/Source/Core/Startup/StandInCore.h"

namespace {

TEST(TypedEventOnCore, DefaultLookUpsBuildOnTheCurrentBus) {
  const TypedEvents::CoreLookups saved = TypedEvents::GetCoreLookups();
  TypedEvents::SetCoreLookups({nullptr, nullptr});  // the process's own

  // No core: no bus, no event.
  EXPECT_EQ(QVEventBusInitializationMacV1::initWithUniversalFields({.universalFields = nullptr}), nullptr);

  auto vm = QVFConfigVM::initWithServices(StartupTest::StandInServices());
  ASSERT_TRUE(vm->startWithTraceLevel(2));
  {
    const auto event = QVEventBusInitializationMacV1::initWithUniversalFields({.universalFields = nullptr});
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->eventId(), QVEventBusInitializationMacV1::kEventId);
  }
  vm->stop();

  EXPECT_EQ(QVEventBusInitializationMacV1::initWithUniversalFields({.universalFields = nullptr}), nullptr);
  TypedEvents::SetCoreLookups(saved);
}

}  // namespace

// The cloud communication's row of a class table, its adapter as a process singleton: the core started
// with the embedded configuration creates the one component, hands it the communication record (read
// through the configuration, with its pins), starts it and stops it.

#include <gtest/gtest.h>

#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"
#include "Source/Core/Tracing/Trace.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Source/Core/Startup/StandInCore.h"

namespace {

using namespace Communications;

// The embedded configuration's classes: the core's own, the cloud communication as the program's table
// has it, stand-ins for the rest.
std::span<const Com::ClassTableRow> Classes() {
  static const std::vector<Com::ClassTableRow> rows = ZeroClasses::Table(
      &ActivatableClass<StartupTest::StandIn, 0>::CreateInstance,
      ZeroClasses::CoreRowsAnd(
          {{ClassIds::kSituationalModelUid, "UidState", &ActivatableClass<TestComponents::UidState, 0>::CreateInstance},
           {ClassIds::kCloudCommunication, "CloudCommunication",
            SwiftComponent::kAdapterFactory<SwiftComponent::ConfigurableEventSourceReceiver<CloudCommunication>,
                                            kActivationSingleton>}}));
  return rows;
}

using CloudCommunicationOnZeroConcurrency = CloudTesting::CloudFixture;

TEST_F(CloudCommunicationOnZeroConcurrency, ZeroCreatesConfiguresStartsAndStopsTheComponent) {
  EXPECT_EQ(CloudCommunication::shared(), nullptr);
  auto vm = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(Classes()));
  ASSERT_TRUE(vm->startWithTraceLevel(kQvTraceLevelError));
  const auto component = CloudCommunication::shared();
  ASSERT_NE(component, nullptr);
  EXPECT_TRUE(component->started());
  const auto config = component->context()->config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->terminalServerHostname(), "localhost");
  EXPECT_EQ(config->terminalServerPort(), 8443);
  EXPECT_EQ(config->certificates().size(), 1u);
  vm->stop();
  EXPECT_FALSE(component->started());
}

}  // namespace

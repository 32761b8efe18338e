// The cloud communication's row of a class table, its adapter as a process singleton: the core started
// with the embedded configuration creates the one component, hands it the communication record (read
// through the configuration, with its pins), starts it and stops it, and keeps it running across
// reloads of the configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Communications/MessageStore/MessageStore.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Source/Core/Configuration/ConfigurationManagerClass.h"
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

// Loads "Zero" again as the running core's next configuration, its cloud on 127.0.0.1:`port`; the
// configuration before it is retired.
void ReloadZeroWithCloudOn(std::uint16_t port) {
  ConfigurationManager::LoadedConfig loaded;
  ASSERT_EQ(loaded.Load(ConfigurationManager::EmbeddedConfigZero()), STATUS_SUCCESS);
  ConfigurationManager::RootRecord root;
  ASSERT_EQ(loaded.Reader().ReadRoot(&root), STATUS_SUCCESS);
  ConfigurationManager::ConfigurableEntry entry;
  ASSERT_EQ(loaded.Reader().ReadSingleton(root, 0, &entry), STATUS_SUCCESS);
  std::memcpy(const_cast<std::uint8_t*>(entry.record) + 22, &port, sizeof port);
  IComponent* component = nullptr;
  ASSERT_EQ(ConfigurationManager::ConfigurationManager::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  auto* manager = static_cast<ConfigurationManager::ConfigurationManager*>(
      static_cast<ConfigurationManager::IConfigurationManager*>(component));
  char16_t nameText[] = u"Next";
  UNICODE_STRING name{8, 10, nameText};
  EXPECT_EQ(manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(loaded.Detach()), &name),
            STATUS_SUCCESS);
  manager->Release();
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

namespace {

// The component is one object for the process: a reload starts it on the next configuration's bus before
// the retired one's bus stops it. Telemetry that the kernel hands over during reloads reaches the cloud,
// every event once.
TEST_F(CloudCommunicationOnZeroConcurrency, ReloadsUnderTelemetryKeepTheComponentRunningAndSendEveryEventOnce) {
  std::string error;
  const std::uint16_t port = CloudTesting::FreePort();
  auto cloud = TestCloud::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), {}, port, error);
  ASSERT_NE(cloud, nullptr) << error;
  // Whatever answers "Zero"'s own port on this machine is trusted by nothing, until the reload below
  // names the test cloud (the component then connects after its back-off).
  Communications::CloudSessionStreamTask::setTrustAnchorsFile(root_ / "no-anchors.pem");
  auto vm = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(Classes()));
  ASSERT_TRUE(vm->startWithTraceLevel(kQvTraceLevelError));
  const auto component = CloudCommunication::shared();
  ASSERT_NE(component, nullptr);
  ReloadZeroWithCloudOn(port);
  Communications::CloudSessionStreamTask::setTrustAnchorsFile(TlsTesting::PkiFile("ca.pem"));
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.connectMessages >= 1; }, std::chrono::seconds(60)))
      << "the reload stopped the component";

  constexpr std::uint64_t kEvents = 300;
  const auto base = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  std::atomic<bool> injected{false};
  std::jthread kernel([&] {
    const std::vector<std::uint8_t> payload(24, 0x5C);
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      // A full queue towards user space takes the entry once the component has read some.
      while (agent_->InjectCloudEvent(0x10800175, payload) != kIOReturnSuccess) std::this_thread::yield();
    }
    injected = true;
  });
  for (int round = 0; round < 4; ++round) ReloadZeroWithCloudOn(port);
  kernel.join();
  ASSERT_TRUE(injected);
  EXPECT_TRUE(component->started());
  EXPECT_EQ(CloudCommunication::shared(), component);
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.events >= kEvents; }, std::chrono::seconds(60)));
  auto received = cloud->receivedTxIDs();
  std::sort(received.begin(), received.end());
  std::vector<std::uint64_t> expected(kEvents);
  for (std::uint64_t i = 0; i < kEvents; ++i) expected[i] = base + 1 + i;
  EXPECT_EQ(received, expected);
  EXPECT_EQ(component->fromKernelCount(), static_cast<std::int64_t>(kEvents));
  vm->stop();
  EXPECT_FALSE(component->started());
}

}  // namespace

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

// Set by a test while the next configuration is to be refused: the bus service that every configuration
// creates after its singletons (the cloud communication among them) cannot be created.
std::atomic<bool> gRefuseUidState{false};

NTSTATUS UidStateUnlessRefused(void* context, IComponent** out) {
  if (gRefuseUidState.load()) {
    *out = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return ActivatableClass<TestComponents::UidState, 0>::CreateInstance(context, out);
}

// The embedded configuration's classes: the core's own, the cloud communication as the program's table
// has it, stand-ins for the rest.
std::span<const Com::ClassTableRow> Classes() {
  static const std::vector<Com::ClassTableRow> rows = ZeroClasses::Table(
      &ActivatableClass<StartupTest::StandIn, 0>::CreateInstance,
      ZeroClasses::CoreRowsAnd(
          {{ClassIds::kSituationalModelUid, "UidState", &UidStateUnlessRefused},
           {ClassIds::kCloudCommunication, "CloudCommunication",
            SwiftComponent::kAdapterFactory<SwiftComponent::ConfigurableEventSourceReceiver<CloudCommunication>,
                                            kActivationSingleton>}}));
  return rows;
}

// Loads "Zero" again as the running core's next configuration, its cloud on 127.0.0.1:`port`; the
// configuration before it is retired when the load succeeds. The load's status in `status`.
void LoadZeroWithCloudOn(std::uint16_t port, NTSTATUS& status) {
  status = STATUS_UNSUCCESSFUL;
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
  status = manager->LoadNewConfiguration(reinterpret_cast<_AGENT_CONFIGURATION*>(loaded.Detach()), &name);
  manager->Release();
}

void ReloadZeroWithCloudOn(std::uint16_t port) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  LoadZeroWithCloudOn(port, status);
  EXPECT_EQ(status, STATUS_SUCCESS);
}

// A test cloud on a port of the kernel's choice (`port`), none when it did not start.
std::unique_ptr<TestCloud::Server> StartTestCloud(std::uint16_t& port) {
  std::string error;
  auto cloud = TestCloud::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), {}, 0, error);
  EXPECT_NE(cloud, nullptr) << error;
  port = cloud ? cloud->port() : 0;
  return cloud;
}

// The core started on "Zero" and reloaded to name `cloud` on `port`, once the component has connected
// to it; none when it did not. Whatever answers "Zero"'s own port on this machine is trusted by nothing
// (`noAnchors`) until the reload names the test cloud; the component then connects after its back-off.
std::shared_ptr<QVFConfigVM> StartZeroConnectedTo(TestCloud::Server& cloud, std::uint16_t port,
                                                  const std::string& noAnchors) {
  Communications::CloudSessionStreamTask::setTrustAnchorsFile(noAnchors);
  auto vm = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(Classes()));
  if (!vm->startWithTraceLevel(kQvTraceLevelError)) {
    ADD_FAILURE() << "the core did not start";
    return nullptr;
  }
  ReloadZeroWithCloudOn(port);
  Communications::CloudSessionStreamTask::setTrustAnchorsFile(TlsTesting::PkiFile("ca.pem"));
  if (!cloud.WaitUntil([](const TestCloud::Counters& c) { return c.connectMessages >= 1; }, std::chrono::seconds(60))) {
    vm->stop();
    return nullptr;
  }
  return vm;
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
  std::uint16_t port = 0;
  auto cloud = StartTestCloud(port);
  ASSERT_NE(cloud, nullptr);
  auto vm = StartZeroConnectedTo(*cloud, port, root_ / "no-anchors.pem");
  ASSERT_NE(vm, nullptr) << "the reload stopped the component";
  const auto component = CloudCommunication::shared();
  ASSERT_NE(component, nullptr);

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

namespace {

// A reload that the core refuses after the cloud communication has read the refused configuration's
// record (a component created after it cannot be created) leaves the running configuration in force:
// the component keeps the running configuration's cloud, so a connection that drops afterwards is made
// again to that cloud and never to the one the refused configuration named; telemetry handed over
// during the refused reload reaches the running cloud, every event once.
TEST_F(CloudCommunicationOnZeroConcurrency, ARefusedReloadLeavesTheRunningConfigurationsCloudInUse) {
  std::uint16_t port = 0;
  auto cloud = StartTestCloud(port);
  ASSERT_NE(cloud, nullptr);
  std::uint16_t refusedPort = 0;
  auto refusedCloud = StartTestCloud(refusedPort);
  ASSERT_NE(refusedCloud, nullptr);
  auto vm = StartZeroConnectedTo(*cloud, port, root_ / "no-anchors.pem");
  ASSERT_NE(vm, nullptr);
  const auto component = CloudCommunication::shared();
  ASSERT_NE(component, nullptr);

  constexpr std::uint64_t kEvents = 200;
  const auto base = static_cast<std::uint64_t>(MessageStore::lastTransactionID().get());
  const std::vector<std::uint8_t> payload(24, 0x5C);
  // A full queue towards user space takes the entry once the component has read some; a component that
  // reads nothing more leaves the rest out, within a bound of minutes.
  const auto inject = [&](std::uint64_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::uint64_t i = 0; i < count; ++i) {
      while (agent_->InjectCloudEvent(0x10800175, payload) != kIOReturnSuccess) {
        if (std::chrono::steady_clock::now() > limit) return;
        std::this_thread::yield();
      }
    }
  };
  NTSTATUS refused = STATUS_SUCCESS;
  {
    std::jthread kernel([&] { inject(kEvents); });
    gRefuseUidState = true;
    LoadZeroWithCloudOn(refusedPort, refused);
    gRefuseUidState = false;
  }
  EXPECT_FALSE(NT_SUCCESS(refused));
  EXPECT_TRUE(component->started());
  ASSERT_NE(component->context()->config(), nullptr);
  EXPECT_EQ(component->context()->config()->terminalServerPort(), port);
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.events >= kEvents && c.acksSent >= kEvents; },
                       std::chrono::seconds(60)));

  // The connection drops: the component connects again at once, to the cloud of the running configuration.
  ASSERT_EQ(cloud->DropConnections(), 1u);
  const auto reconnected = [&] {
    return cloud->counters().connectMessages >= 2 || refusedCloud->counters().connectMessages >= 1;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!reconnected() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(refusedCloud->counters().connections, 0u) << "connected to the refused configuration's cloud";
  EXPECT_EQ(cloud->counters().connectMessages, 2u);
  inject(kEvents);
  ASSERT_TRUE(
      cloud->WaitUntil([](const TestCloud::Counters& c) { return c.events >= 2 * kEvents; }, std::chrono::seconds(60)));
  auto received = cloud->receivedTxIDs();
  std::sort(received.begin(), received.end());
  std::vector<std::uint64_t> expected(2 * kEvents);
  for (std::uint64_t i = 0; i < 2 * kEvents; ++i) expected[i] = base + 1 + i;
  EXPECT_EQ(received, expected);
  vm->stop();
  EXPECT_FALSE(component->started());
}

}  // namespace

// The I/O registry event source over a scripted registry: present services first, the events' fields,
// restart, and a component released while notifications still arrive.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "Platform/IORegistry/FakeServiceSource.h"
#include "Source/EventSources/IOKit/IOKitEventSource.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Source/EventSources/ThrownEvents.h"

namespace {

namespace IOR = Platform::IORegistry;

std::string Hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

IOR::Entry Device(const std::string& name) {
  return {name, "IOService:/devices/platform/" + name, {"serial", "tty", "IOService", "IORegistryEntry", "OSObject"}};
}

// The sources start on the calling thread's run loop: here the test runs a loop of its own.
class IOKitSourceFixture : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    registry_->SetPresent({Device("ttyS0"), Device("ttyS1")});
    port_ = IOR::NotificationPort::Create(registry_);
    source_ = IOKitEventSource::initWithContext(nullptr, std::make_unique<IOKitManager>(port_));
  }
  void TearDown() override {
    source_.reset();
    ThrownEventsFixture::TearDown();
  }
  // Runs `fn` as a block of the loop (so it is the current loop there), then the loop's next pass.
  void OnLoop(std::function<void()> fn) {
    loop_.PerformBlock([&] { fn(); });
    loop_.Stop();
    loop_.Run();
    loop_.Stop();
    loop_.Run();
  }
  std::vector<std::string> Names(const std::vector<std::shared_ptr<QVEvent>>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) {
      if (auto registered = std::dynamic_pointer_cast<QVEventIOServiceRegisterMacV1>(event)) {
        names.push_back("+" + registered->iOServiceName().value_or("?"));
      } else if (auto terminated = std::dynamic_pointer_cast<QVEventIOServiceTerminateMacV1>(event)) {
        names.push_back("-" + terminated->iOServiceName().value_or("?"));
      } else {
        names.push_back("other");
      }
    }
    return names;
  }

  Platform::RunLoop loop_;
  std::shared_ptr<IOR::FakeServiceSource> registry_ = std::make_shared<IOR::FakeServiceSource>();
  std::shared_ptr<IOR::NotificationPort> port_;
  std::shared_ptr<IOKitEventSource> source_;
};

using NameList = std::vector<std::string>;

TEST_F(IOKitSourceFixture, PresentServicesComeFirstThenChangesAsTheyArrive) {
  OnLoop([&] {
    port_->Deliver({IOR::NotificationType::kPublish, Device("ghost")});  // nobody registered: not kept
    ASSERT_TRUE(source_->start());
    EXPECT_EQ(Names(Thrown()), (NameList{"+ttyS0", "+ttyS1"})) << "present services, synchronously in start";
    port_->Deliver({IOR::NotificationType::kPublish, Device("ttyUSB0")});
    EXPECT_TRUE(Thrown().empty()) << "new services only on a later pass of the loop";
  });
  EXPECT_EQ(Names(Thrown()), NameList{"+ttyUSB0"});
  OnLoop([&] {
    port_->Deliver({IOR::NotificationType::kTerminate, Device("ttyS1")});
    port_->Deliver({IOR::NotificationType::kPublish, Device("ttyUSB1")});
  });
  EXPECT_EQ(Names(Thrown()), (NameList{"+ttyUSB1", "-ttyS1"}));
}

TEST_F(IOKitSourceFixture, EventFieldsAndAnUnreadableName) {
  registry_->SetPresent(
      {IOR::Entry{std::nullopt, "IOService:/devices/x", {"IOService", "IORegistryEntry", "OSObject"}}});
  OnLoop([&] { ASSERT_TRUE(source_->start()); });
  auto events = Thrown();
  ASSERT_EQ(events.size(), 1u);
  auto registered = std::dynamic_pointer_cast<QVEventIOServiceRegisterMacV1>(events[0]);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->iOServiceName(), "");
  EXPECT_EQ(registered->iOServicePath(), "IOService:/devices/x");
  EXPECT_EQ(registered->iOServiceClass(), "IOService:IORegistryEntry:OSObject");
  EXPECT_EQ(registered->iOServiceProperties(), std::vector<std::uint8_t>{});
  EXPECT_GT(registered->contextTimeStamp()->value(), 0);

  OnLoop([&] { port_->Deliver({IOR::NotificationType::kTerminate, Device("ttyS0")}); });
  events = Thrown();
  ASSERT_EQ(events.size(), 1u);
  auto terminated = std::dynamic_pointer_cast<QVEventIOServiceTerminateMacV1>(events[0]);
  ASSERT_NE(terminated, nullptr);
  EXPECT_EQ(terminated->iOServiceClass(), "serial:tty:IOService:IORegistryEntry:OSObject");
  EXPECT_EQ(terminated->iOServicePath(), "IOService:/devices/platform/ttyS0");
}

TEST_F(IOKitSourceFixture, LongNamesAreCutAtACharacterBoundary) {
  std::string name(4094, 'a');
  name += "\xC3\xA9\xC3\xA9";  // the 4095-byte cut falls inside the first "é"
  const IOServiceInfo info =
      IOServiceInfo::initWithService(std::make_shared<const IOR::Entry>(IOR::Entry{name, "p", {"IOService"}}));
  EXPECT_EQ(info.name, std::string(4094, 'a'));
  EXPECT_NE(info.registerEvent(), nullptr);
}

TEST_F(IOKitSourceFixture, StopThenStartReportsPresentServicesAgainAndNothingInBetween) {
  OnLoop([&] { ASSERT_TRUE(source_->start()); });
  EXPECT_EQ(Thrown().size(), 2u);
  OnLoop([&] { EXPECT_TRUE(source_->stop()); });
  OnLoop([&] { port_->Deliver({IOR::NotificationType::kPublish, Device("ttyUSB0")}); });
  EXPECT_TRUE(Thrown().empty()) << "stopped";
  registry_->SetPresent({Device("ttyS0"), Device("ttyS1"), Device("ttyUSB0")});
  OnLoop([&] { ASSERT_TRUE(source_->start()); });
  EXPECT_EQ(Names(Thrown()), (NameList{"+ttyS0", "+ttyS1", "+ttyUSB0"})) << "the publish while stopped went nowhere";
}

TEST_F(IOKitSourceFixture, AStopWithoutStartAndAStartWithoutPortFailSafely) {
  IOKitManager never(port_);
  never.stop();  // waits on an empty group and returns
  auto orphan = IOKitEventSource::initWithContext(nullptr, std::make_unique<IOKitManager>(nullptr));
  OnLoop([&] { EXPECT_FALSE(orphan->start()); });
  EXPECT_TRUE(orphan->stop());
}

// A failed start is logged under the operation's name, "start()", not the C++ signature.
TEST_F(IOKitSourceFixture, AFailedStartIsLoggedUnderTheOperationsName) {
  ScopedLogRecording log;
  auto orphan = IOKitEventSource::initWithContext(nullptr, std::make_unique<IOKitManager>(nullptr));
  OnLoop([&] { EXPECT_FALSE(orphan->start()); });
  QVMLogging::flush();
  const std::vector<QVMLogMessage> records = log.logger->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message(),
            "Could not start IOKitManager. (Could not add an I/O registry notification (kern return 0x" +
                Hex32(IOR::kIOReturnNoResources) + "))");
  EXPECT_EQ(records[0].function(), std::optional<std::string>("start()"));
}

TEST_F(IOKitSourceFixture, AReleasedSourceThrowsNothing) {
  OnLoop([&] { ASSERT_TRUE(source_->start()); });
  Thrown();
  auto handler = source_->manager().serviceDidRegister;
  source_.reset();
  handler(IOServiceInfo{"x", "y", "z"});
  OnLoop([&] { port_->Deliver({IOR::NotificationType::kPublish, Device("late")}); });
  EXPECT_TRUE(Thrown().empty());
}

}  // namespace

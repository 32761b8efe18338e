// The embedded configuration "Zero" over the program's class table delivers the events its routes name
// to the host actors, whose answers reach the bus bridge. The bus bridge, the cloud communication and
// every class not built yet are stand-ins that record what is routed to them.

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Startup/QVFConfigVM.h"
#include "Source/Events/ObjectLayer/QVFEventBus.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Morvekd/RecordingDaemonClasses.h"

namespace {

constexpr UuidBytes kRequestId{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// The event types routed to the stand-ins so far.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<IEvent*> events;

  // The first event of `type` with its own reference, waiting (bounded) for it; null if none came.
  IEvent* WaitFor(std::uint32_t type) {
    std::unique_lock guard(lock);
    IEvent* found = nullptr;
    changed.wait_for(guard, std::chrono::seconds(20), [&] {
      for (IEvent* event : events) {
        if (event->GetEventType() == type) found = event;
      }
      return found != nullptr;
    });
    if (found != nullptr) found->AddRef();
    return found;
  }
  ~Seen() {
    for (IEvent* event : events) event->Release();
  }
};

Seen* gSeen = nullptr;

class Recorder : public TestComponents::EveryRole {
 public:
  using EveryRole::EveryRole;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    event->AddRef();
    std::lock_guard guard(gSeen->lock);
    gSeen->events.push_back(event);
    gSeen->changed.notify_all();
    return STATUS_SUCCESS;
  }
};

// The bus bridge and the cloud communication record what the actors answer.
std::span<const Com::ClassTableRow> Classes() {
  static const std::vector<Com::ClassTableRow> rows =
      RecordingDaemonClasses(&ActivatableClass<Recorder, 0>::CreateInstance, [](std::uint32_t classId) {
        return classId == ClassIds::kCloudCommunication || classId == ClassIds::kBusBridge;
      });
  return rows;
}

class HostActorRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = &seen_;
    savedStore_ = SimpleStore::shared()->location();
    SimpleStore::shared()->setLocation(root_ / "simplestore.plist");
  }
  // Starts the core with "Zero"; its activation throws the configuration-loaded events.
  void Start() {
    vm_ = QVFConfigVM::initWithServices(QVFConfigVM::Services::Default(Classes()));
    ASSERT_TRUE(vm_->startWithTraceLevel(2));
    bus_ = QVFEventBus::shared();
    ASSERT_NE(bus_, nullptr);
  }
  void TearDown() override {
    bus_.reset();
    if (vm_) vm_->stop();
    vm_.reset();
    gSeen = nullptr;
    SimpleStore::shared()->setLocation(savedStore_);
  }
  std::shared_ptr<QVUniversalFields> Fields() {
    auto fields = std::make_shared<QVUniversalFields>();
    fields->setCloudRequestId(kRequestId);
    return fields;
  }
  // The typed form of the first event of `type` routed to a stand-in.
  template <class T>
  std::shared_ptr<T> Answer() {
    IEvent* event = seen_.WaitFor(T::kEventId);
    if (event == nullptr) return nullptr;
    auto typed = std::dynamic_pointer_cast<T>(QVEventFactory::wrapEvent(event));
    event->Release();
    return typed;
  }

  TemporaryRoot root_;
  std::string savedStore_;
  Seen seen_;
  std::shared_ptr<QVFConfigVM> vm_;
  std::shared_ptr<QVFEventBus> bus_;
};

TEST_F(HostActorRoutes, ACodeSigningRequestReachesTheSignInfoActor) {
  Start();
  const std::string path = root_ / "program";
  std::ofstream(path) << "not signed";
  bus_->throwEvent(
      QVEventSignInfoRequestMac::initWithImageFileName({.imageFileName = path, .universalFields = Fields()}));
  auto answer = Answer<QVEventSignInfoMacV5>();
  ASSERT_NE(answer, nullptr) << "no answer reached the bus bridge";
  EXPECT_EQ(answer->imageFileName(), path);
  EXPECT_EQ(answer->signInfoFlags()->value(), 0x200u);
  EXPECT_EQ(answer->cloudRequestId(), kRequestId);

  bus_->throwEvent(QVEventSignInfoRequestWithContextMacV1::initWithImageFileName(
      {.imageFileName = path + ".gone",
       .targetProcessId = QVUInt64Number::numberWithValue(12),
       .universalFields = Fields()}));
  auto error = Answer<QVEventSignInfoErrorMacV3>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->targetProcessId()->value(), 12u);
}

TEST_F(HostActorRoutes, AUserIdentityRequestReachesTheUserInfoActor) {
  Start();
  bus_->throwEvent(QVEventUserIdentityHelperMacV1::initWithUID({.uID = QVUInt32Number::numberWithValue(0),
                                                                .gID = QVUInt32Number::numberWithValue(0),
                                                                .universalFields = nullptr}));
  auto user = Answer<QVEventUserIdentityMacV2>();
  ASSERT_NE(user, nullptr) << "no answer reached the bus bridge";
  EXPECT_EQ(user->uID()->value(), 0u);
  auto group = Answer<QVEventGroupIdentityMacV2>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->gID()->value(), 0u);
}

// The activation's user-mode configuration-loaded event reaches the diagnostics actor, which sends the
// product's crash report found in the report folder.
TEST_F(HostActorRoutes, TheConfigurationLoadedEventReachesTheDiagnosticsActor) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/Tests/CoreUtils/CrashFixtures/morvekd_crash.txt");
  std::stringstream report;
  report << in.rdbuf();
  const std::string path = root_ / "Library/Logs/DiagnosticReports/morvekd_1.crash";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << report.str();
  Start();
  auto notification = Answer<QVEventCrashNotificationMacV4>();
  ASSERT_NE(notification, nullptr) << "no crash notification reached the bus bridge";
  EXPECT_EQ(notification->crashDumpFilePath(), path);
}

// A rundown and an address change reach the network awareness actor; the neighbour dump and the
// interface record are fixtures served through the sysctl table.
TEST_F(HostActorRoutes, RundownsAndAddressChangesReachTheNetworkAwarenessActor) {
  std::vector<std::uint8_t> neighbour(128, 0);
  neighbour[0] = 128;   // rtm_msglen
  neighbour[2] = 5;     // version
  neighbour[3] = 4;     // RTM_GET
  neighbour[4] = 3;     // rtm_index
  neighbour[9] = 0x04;  // rtm_flags: RTF_LLINFO
  neighbour[92] = 16;   // sockaddr_in
  neighbour[93] = 2;
  neighbour[96] = 10;
  neighbour[99] = 1;    // 10.0.0.1
  neighbour[108] = 20;  // sockaddr_dl
  neighbour[109] = 18;
  neighbour[114] = 6;  // sdl_alen
  for (int i = 0; i < 6; ++i) neighbour[116 + i] = static_cast<std::uint8_t>(0xA0 + i);
  Platform::Sysctl::SetValue("test.zero.neighbours4", {4, 17, 0, 2, 2, 0x400}, neighbour);
  Platform::Sysctl::SetValue("test.zero.neighbours6", {4, 17, 0, 30, 2, 0x400}, {});
  Start();
  bus_->throwEvent(QVEventNetworkAwarenessRundownMacV1::initWithUniversalFields({.universalFields = nullptr}));
  auto list = Answer<QVEventNeighborListIP4MacV1>();
  Platform::Sysctl::RemoveValue("test.zero.neighbours4");
  Platform::Sysctl::RemoveValue("test.zero.neighbours6");
  ASSERT_NE(list, nullptr) << "no neighbour list reached the bus bridge";
  EXPECT_EQ(list->interfaceIndex()->value(), 3u);
  EXPECT_EQ(list->neighborList(), "A0-A1-A2-A3-A4-A5|10.0.0.1|0|");

  // An address removed from an interface of this machine whose name has a number.
  std::string name;
  struct if_nameindex* names = ::if_nameindex();
  for (struct if_nameindex* i = names; names != nullptr && i->if_index != 0 && name.empty(); ++i) {
    if (std::string(i->if_name).find_first_of("0123456789") != std::string::npos) name = i->if_name;
  }
  if (names != nullptr) ::if_freenameindex(names);
  if (name.empty()) GTEST_SKIP() << "no interface with a number in its name";
  bus_->throwEvent(QVEventNetworkIpChangeMacV2::initWithNotificationType({
      .notificationType = QVUInt32Number::numberWithValue(2),
      .addressFamily = QVUInt16Number::numberWithValue(2),
      .ipAddress = std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 127},
      .interfaceIndex = nullptr,
      .netLuidIndex = nullptr,
      .interfaceAlias = name,
      .universalFields = nullptr,
  }));
  auto removed = Answer<QVEventLocalIpAddressRemovedIP4MacV1>();
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->interfaceIndex()->value(), ::if_nametoindex(name.c_str()));
}

}  // namespace

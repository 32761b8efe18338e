// Notification ports over a scripted registry, the uevent parser, the uevent socket's choice of sender,
// and this machine's own devices.

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <poll.h>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/IORegistry/FakeServiceSource.h"
#include "Platform/IORegistry/SysfsServiceSource.h"
#include "Tests/Support/NetlinkPeer.h"

namespace Platform::IORegistry {
namespace {

namespace fs = std::filesystem;

void Drain(RunLoop& loop) {
  loop.Stop();
  loop.Run();
}

Entry Device(const std::string& name, std::vector<std::string> chain = {"disk", "block"}) {
  Entry entry{name, "IOService:/devices/" + name, std::move(chain)};
  for (std::string_view root : kServiceRootChain) entry.classChain.emplace_back(root);
  return entry;
}

struct Listener {
  std::shared_ptr<NotificationPort> port;
  std::vector<std::string> seen;
  int calls = 0;

  static void Callback(void* refcon, IteratorHandle iterator) {
    auto* self = static_cast<Listener*>(refcon);
    ++self->calls;
    self->DrainIterator(iterator);
  }
  void DrainIterator(IteratorHandle iterator) {
    while (Service service = port->IteratorNext(iterator)) seen.push_back(*service->name);
  }
};

class PortFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    source_->SetPresent({Device("vda"), Device("eth0", {"net"})});
    port_ = NotificationPort::Create(source_);
    ASSERT_NE(port_, nullptr);
    port_->AddToRunLoop(loop_);
    listener_.port = port_;
  }

  RunLoop loop_;
  std::shared_ptr<FakeServiceSource> source_ = std::make_shared<FakeServiceSource>();
  std::shared_ptr<NotificationPort> port_;
  Listener listener_;
};

TEST_F(PortFixture, PublishIteratorsStartWithWhatIsPresentAndCallBackOnceDrained) {
  auto iterator =
      port_->AddMatchingNotification(NotificationType::kPublish, "IOService", &Listener::Callback, &listener_);
  ASSERT_TRUE(iterator.has_value());
  port_->Deliver({NotificationType::kPublish, Device("sdb")});
  Drain(loop_);
  EXPECT_EQ(listener_.calls, 0) << "not drained yet: not armed";
  listener_.DrainIterator(*iterator);
  EXPECT_EQ(listener_.seen, (std::vector<std::string>{"vda", "eth0", "sdb"}));
  port_->Deliver({NotificationType::kPublish, Device("sdc")});
  port_->Deliver({NotificationType::kPublish, Device("sdd")});
  port_->Deliver({NotificationType::kTerminate, Device("vda")});
  Drain(loop_);
  EXPECT_EQ(listener_.calls, 1) << "one callback drains both";
  EXPECT_EQ(listener_.seen.size(), 5u);
}

TEST_F(PortFixture, MatchingClassTerminationAndRelease) {
  Listener net{port_, {}, 0};
  auto publish = port_->AddMatchingNotification(NotificationType::kPublish, "net", &Listener::Callback, &net);
  ASSERT_TRUE(publish.has_value());
  net.DrainIterator(*publish);
  EXPECT_EQ(net.seen, std::vector<std::string>{"eth0"});
  auto terminate =
      port_->AddMatchingNotification(NotificationType::kTerminate, "IOService", &Listener::Callback, &listener_);
  ASSERT_TRUE(terminate.has_value());
  listener_.DrainIterator(*terminate);
  EXPECT_TRUE(listener_.seen.empty()) << "a terminate iterator starts empty";
  port_->Deliver({NotificationType::kTerminate, Device("vda")});
  port_->Deliver({NotificationType::kPublish, Device("vdb")});
  Drain(loop_);
  EXPECT_EQ(listener_.seen, std::vector<std::string>{"vda"});
  EXPECT_EQ(net.seen, std::vector<std::string>{"eth0"}) << "vdb is not of class net";

  port_->ReleaseIterator(*terminate);
  port_->Deliver({NotificationType::kTerminate, Device("vdb")});
  Drain(loop_);
  EXPECT_EQ(listener_.seen.size(), 1u);
  EXPECT_EQ(port_->IteratorNext(*terminate), nullptr);

  EXPECT_EQ(port_->AddMatchingNotification(NotificationType::kPublish, "", &Listener::Callback, &listener_).error(),
            kIOReturnBadArgument);
  EXPECT_EQ(port_->AddMatchingNotification(NotificationType::kPublish, "IOService", nullptr, nullptr).error(),
            kIOReturnBadArgument);
}

TEST_F(PortFixture, ChangesWaitWhileThePortIsOffItsRunLoop) {
  auto iterator =
      port_->AddMatchingNotification(NotificationType::kTerminate, "IOService", &Listener::Callback, &listener_);
  listener_.DrainIterator(*iterator);
  port_->RemoveFromRunLoop(loop_);
  port_->Deliver({NotificationType::kTerminate, Device("vda")});
  Drain(loop_);
  EXPECT_EQ(listener_.calls, 0);
  port_->AddToRunLoop(loop_);
  Drain(loop_);
  EXPECT_EQ(listener_.seen, std::vector<std::string>{"vda"});
}

std::vector<std::uint8_t> Message(const std::vector<std::string>& parts) {
  std::vector<std::uint8_t> bytes;
  for (const auto& part : parts) {
    bytes.insert(bytes.end(), part.begin(), part.end());
    bytes.push_back(0);
  }
  return bytes;
}

TEST(Uevent, ParsesAddAndRemoveAndRefusesTheRest) {
  const auto add = ParseUevent(Message({"add@/devices/pci0000:00/0000:00:05.0/virtio2/block/vdb", "ACTION=add",
                                        "DEVPATH=/devices/pci0000:00/0000:00:05.0/virtio2/block/vdb", "SUBSYSTEM=block",
                                        "DEVTYPE=disk", "SEQNUM=12"}));
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->type, NotificationType::kPublish);
  EXPECT_EQ(add->entry.name, "vdb");
  EXPECT_EQ(add->entry.path, "IOService:/devices/pci0000:00/0000:00:05.0/virtio2/block/vdb");
  EXPECT_EQ(add->entry.classChain,
            (std::vector<std::string>{"disk", "block", "IOService", "IORegistryEntry", "OSObject"}));
  const auto remove = ParseUevent(Message({"remove@/devices/x/usb1", "ACTION=remove", "DEVPATH=/devices/x/usb1",
                                           "SUBSYSTEM=usb", "DEVTYPE=usb", "DRIVER=usb"}));
  ASSERT_TRUE(remove.has_value());
  EXPECT_EQ(remove->type, NotificationType::kTerminate);
  EXPECT_EQ(remove->entry.classChain, (std::vector<std::string>{"usb", "IOService", "IORegistryEntry", "OSObject"}));

  const std::vector<std::vector<std::uint8_t>> refused = {
      Message({"bind@/devices/x", "ACTION=bind", "DEVPATH=/devices/x"}),
      Message({"add@/devices/x", "ACTION=add", "DEVPATH=/devices/y"}),  // header and keys disagree
      Message({"add@/devices/x", "DEVPATH=/devices/x"}),                // no action key
      Message({"libudev", "ACTION=add", "DEVPATH=/devices/x"}),
      Message({"add@relative", "ACTION=add", "DEVPATH=relative"}),
      {'a', 'd', 'd', '@', '/'},  // no terminator
      {},
  };
  for (const auto& message : refused) EXPECT_FALSE(ParseUevent(message).has_value());
}

// A well-formed "add" sent to the uevent socket from another netlink port is not the kernel's: it is
// passed by and counted, never published. Sending from one user-space netlink port to another takes
// CAP_NET_ADMIN.
TEST(SysfsServiceSource, AnUeventOfAnotherSenderIsPassedBy) {
  SysfsServiceSource source("");  // only its socket is used
  if (source.ChangeFd() < 0) GTEST_SKIP() << "no uevent socket here: " << std::strerror(errno);
  ASSERT_NE(source.PortId(), 0u);
  const auto spoof =
      Message({"add@/devices/virtual/spoofed0", "ACTION=add", "DEVPATH=/devices/virtual/spoofed0", "SUBSYSTEM=block"});
  ASSERT_TRUE(ParseUevent(spoof).has_value()) << "a message the parser takes";
  const Testing::Sent sent = Testing::SendFromAnotherNetlinkPort(NETLINK_KOBJECT_UEVENT, source.PortId(), spoof);
  if (sent.refused)
    GTEST_SKIP() << "this process may not send between netlink ports (needs CAP_NET_ADMIN): " << sent.error;
  ASSERT_TRUE(sent.ok) << sent.error;
  pollfd ready{source.ChangeFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  for (const Change& change : source.ReadChanges()) EXPECT_NE(change.entry.name, "spoofed0");
  EXPECT_EQ(source.Skipped(), 1u);
}

// A uevent socket whose datagrams a test scripts: a kernel uevent, or an errno.
class ScriptedUevents : public SysfsServiceSource {
 public:
  using SysfsServiceSource::SysfsServiceSource;
  struct Step {
    int error = 0;
    std::vector<std::uint8_t> datagram;
  };
  std::deque<Step> script;

 protected:
  ssize_t Receive(msghdr& header) override {
    if (script.empty()) {
      errno = EAGAIN;
      return -1;
    }
    Step step = std::move(script.front());
    script.pop_front();
    if (step.error != 0) {
      errno = step.error;
      return -1;
    }
    auto* sender = static_cast<sockaddr_nl*>(header.msg_name);
    *sender = sockaddr_nl{};
    sender->nl_family = AF_NETLINK;
    sender->nl_groups = 1;
    header.msg_namelen = sizeof *sender;
    std::memcpy(header.msg_iov->iov_base, step.datagram.data(), step.datagram.size());
    return static_cast<ssize_t>(step.datagram.size());
  }
};

class LostUevents : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-sysfs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* device : {"a", "b", "d"}) AddDevice(device);
  }
  void TearDown() override { fs::remove_all(root_); }

  void AddDevice(const std::string& name, const std::string& devtype = "disk") {
    fs::create_directories(root_ / "devices" / name);
    std::ofstream(root_ / "devices" / name / "uevent") << "DEVTYPE=" << devtype << "\n";
  }
  static std::vector<std::string> Described(const std::vector<Change>& changes) {
    std::vector<std::string> described;
    for (const Change& change : changes) {
      described.push_back((change.type == NotificationType::kPublish ? "+" : "-") + change.entry.path.value_or("?"));
    }
    return described;
  }

  fs::path root_;
};

// After the socket reports lost uevents, the devices that came or went meanwhile are still reported,
// once: a change read from the socket is not reported again by the scan, and no loss means no scan.
TEST_F(LostUevents, DevicesThatCameOrWentMeanwhileAreReportedOnceFromAScan) {
  ScriptedUevents source(root_.string());
  ASSERT_EQ(source.Present().size(), 3u);
  fs::remove_all(root_ / "devices" / "b");
  fs::remove_all(root_ / "devices" / "d");
  AddDevice("c");
  AddDevice("e");

  source.script = {{0, Message({"add@/devices/e", "ACTION=add", "DEVPATH=/devices/e"})}};
  EXPECT_EQ(Described(source.ReadChanges()), std::vector<std::string>{"+IOService:/devices/e"});
  EXPECT_EQ(source.Rescans(), 0u) << "nothing was lost";

  source.script = {{0, Message({"remove@/devices/d", "ACTION=remove", "DEVPATH=/devices/d"})}, {ENOBUFS, {}}};
  EXPECT_EQ(Described(source.ReadChanges()),
            (std::vector<std::string>{"-IOService:/devices/d", "-IOService:/devices/b", "+IOService:/devices/c"}));
  EXPECT_EQ(source.Rescans(), 1u);

  source.script = {{ENOBUFS, {}}};
  EXPECT_TRUE(source.ReadChanges().empty()) << "a second scan finds nothing new";
}

// A burst is read over several calls (the run loop gets its turn between them), every uevent once.
TEST_F(LostUevents, ABurstIsReadOverSeveralCallsLosingNothing) {
  ScriptedUevents source(root_.string());
  for (int i = 0; i < 600; ++i) {
    const std::string path = "/devices/burst" + std::to_string(i);
    source.script.push_back({0, Message({"add@" + path, "ACTION=add", "DEVPATH=" + path})});
  }
  std::vector<std::size_t> perCall;
  std::size_t total = 0;
  for (int call = 0; call < 10 && !source.script.empty(); ++call) {
    perCall.push_back(source.ReadChanges().size());
    total += perCall.back();
  }
  EXPECT_EQ(total, 600u);
  ASSERT_GE(perCall.size(), 2u) << "not all in one call";
  EXPECT_LT(perCall.front(), 600u);
}

// A scan that fails after a loss (sysfs unreadable) says nothing about the devices: none is terminated
// for it, and the scan is made again at the next read, which then reports what changed.
TEST_F(LostUevents, AFailedScanTerminatesNothingAndIsMadeAgain) {
  ScriptedUevents source(root_.string());
  ASSERT_EQ(source.Present().size(), 3u);
  fs::rename(root_ / "devices", root_ / "hidden");
  source.script = {{ENOBUFS, {}}};
  EXPECT_TRUE(source.ReadChanges().empty()) << "an unreadable sysfs is no proof that every device went";

  fs::rename(root_ / "hidden", root_ / "devices");
  fs::remove_all(root_ / "devices" / "b");
  EXPECT_EQ(Described(source.ReadChanges()), std::vector<std::string>{"-IOService:/devices/b"});
  EXPECT_TRUE(source.ReadChanges().empty()) << "the loss is made good once";
}

// A device removed and added again under the same path while uevents were lost, now of another class
// chain: the old service is terminated and the new one published, so each consumer matching either
// chain learns of it.
TEST_F(LostUevents, ADeviceReaddedWithAnotherClassChainIsTerminatedThenPublished) {
  ScriptedUevents source(root_.string());
  ASSERT_EQ(source.Present().size(), 3u);
  AddDevice("a", "partition");
  source.script = {{ENOBUFS, {}}};
  const std::vector<Change> changes = source.ReadChanges();
  ASSERT_EQ(Described(changes), (std::vector<std::string>{"-IOService:/devices/a", "+IOService:/devices/a"}));
  EXPECT_EQ(changes[0].entry.classChain.front(), "disk");
  EXPECT_EQ(changes[1].entry.classChain.front(), "partition");
}

// The uevents read say what became of a device; the service terminated is the one that was reported:
// a remove (which carries no driver any more) terminates the published service, and an add under a
// path known with another class chain (its remove was lost) terminates the old service first.
TEST_F(LostUevents, ATerminationNamesTheServiceThatWasReported) {
  std::ofstream(root_ / "devices" / "b" / "uevent") << "DEVTYPE=disk\nDRIVER=sd\n";
  ScriptedUevents source(root_.string());
  ASSERT_EQ(source.Present().size(), 3u);
  fs::remove_all(root_ / "devices" / "b");
  AddDevice("a", "partition");
  source.script = {{0, Message({"remove@/devices/b", "ACTION=remove", "DEVPATH=/devices/b", "DEVTYPE=disk"})},
                   {ENOBUFS, {}},
                   {0, Message({"add@/devices/a", "ACTION=add", "DEVPATH=/devices/a", "DEVTYPE=partition"})}};
  const std::vector<Change> changes = source.ReadChanges();
  ASSERT_EQ(Described(changes),
            (std::vector<std::string>{"-IOService:/devices/b", "-IOService:/devices/a", "+IOService:/devices/a"}));
  EXPECT_EQ(changes[0].entry.classChain.front(), "sd");
  EXPECT_EQ(changes[1].entry.classChain.front(), "disk");
  EXPECT_EQ(changes[2].entry.classChain.front(), "partition");
}

// A later registration's scan of the present devices is that registration's alone: the devices that
// came or went before it, while uevents were lost, are still reported to everyone once the loss shows.
TEST_F(LostUevents, AScanForALaterRegistrationDoesNotHideALossFromTheEarlierOnes) {
  ScriptedUevents source(root_.string());
  ASSERT_EQ(source.Present().size(), 3u);
  fs::remove_all(root_ / "devices" / "b");
  AddDevice("c");
  EXPECT_EQ(source.Present().size(), 3u);
  source.script = {{ENOBUFS, {}}};
  EXPECT_EQ(Described(source.ReadChanges()),
            (std::vector<std::string>{"-IOService:/devices/b", "+IOService:/devices/c"}));
}

// A uevent's object outside the devices folder (a module, a driver) is not in the scan after a loss:
// the scan says nothing about it, so it is not terminated for its absence there.
TEST_F(LostUevents, ARescanLeavesObjectsOutsideTheDevicesFolderAlone) {
  ScriptedUevents source(root_.string());
  source.script = {{0, Message({"add@/module/loop", "ACTION=add", "DEVPATH=/module/loop", "SUBSYSTEM=module"})}};
  EXPECT_EQ(Described(source.ReadChanges()), std::vector<std::string>{"+IOService:/module/loop"});
  source.script = {{ENOBUFS, {}}};
  EXPECT_TRUE(source.ReadChanges().empty());
  source.script = {{0, Message({"remove@/module/loop", "ACTION=remove", "DEVPATH=/module/loop"})}};
  const std::vector<Change> removed = source.ReadChanges();
  ASSERT_EQ(Described(removed), std::vector<std::string>{"-IOService:/module/loop"});
  EXPECT_EQ(removed[0].entry.classChain.front(), "module") << "the service that was published";
}

// A loss seen in a call that stopped at its datagram cap: the uevents still queued are older than a scan
// made now, so the scan waits until they are read; each device is then published once.
TEST_F(LostUevents, ALossBeforeTheCapIsMadeGoodAfterTheQueuedUeventsAreRead) {
  ScriptedUevents source(root_.string());
  ASSERT_EQ(source.Present().size(), 3u);
  AddDevice("c");
  AddDevice("e");
  source.script.push_back({ENOBUFS, {}});
  for (int i = 0; i < 300; ++i) {
    source.script.push_back({0, Message({"change@/devices/a", "ACTION=change", "DEVPATH=/devices/a"})});
  }
  source.script.push_back({0, Message({"add@/devices/c", "ACTION=add", "DEVPATH=/devices/c"})});
  std::vector<std::string> all;
  for (int call = 0; call < 4; ++call) {
    for (std::string& change : Described(source.ReadChanges())) all.push_back(std::move(change));
  }
  EXPECT_EQ(all, (std::vector<std::string>{"+IOService:/devices/c", "+IOService:/devices/e"}));
  EXPECT_EQ(source.Rescans(), 1u);
}

// Registrations asking for the present devices on other threads while the loop reads uevents, some
// of them lost: the changes read still add up to what sysfs holds, each device published once and
// terminated only when published.
class LostUeventsConcurrency : public LostUevents {};

TEST_F(LostUeventsConcurrency, PresentDevicesAskedWhileChangesAreReadLeaveTheChangesWhole) {
  ScriptedUevents source(root_.string());
  std::set<std::string> reported;
  for (const Entry& entry : source.Present()) reported.insert(*entry.path);
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::thread registrations([&] {
    while (!done.load()) {
      source.Present();
      asked.fetch_add(1);
    }
  });
  std::vector<std::string> faults;
  const auto apply = [&](const std::vector<Change>& changes) {
    for (const Change& change : changes) {
      const std::string& path = *change.entry.path;
      const bool added =
          change.type == NotificationType::kPublish ? reported.insert(path).second : reported.erase(path) == 1;
      if (!added) faults.push_back((change.type == NotificationType::kPublish ? "+" : "-") + path);
    }
  };
  for (int i = 0; i < 120; ++i) {
    const std::string name = "n" + std::to_string(i);
    AddDevice(name);
    if (i % 3 == 0 && i > 0) fs::remove_all(root_ / "devices" / ("n" + std::to_string(i - 1)));
    if (i % 2 == 0) {
      source.script = {{0, Message({"add@/devices/" + name, "ACTION=add", "DEVPATH=/devices/" + name})}};
    } else {
      source.script = {{ENOBUFS, {}}};
    }
    apply(source.ReadChanges());
  }
  done = true;
  registrations.join();
  source.script = {{ENOBUFS, {}}};
  apply(source.ReadChanges());

  std::set<std::string> present;
  for (const auto& device : fs::directory_iterator(root_ / "devices")) {
    present.insert("IOService:/devices/" + device.path().filename().string());
  }
  EXPECT_EQ(reported, present);
  EXPECT_TRUE(faults.empty()) << faults.size() << " changes repeated, first " << faults.front();
  EXPECT_GT(asked.load(), 0);
}

// The devices of this machine: one uevent file each under /sys/devices.
std::size_t DeviceCount() {
  std::size_t count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it("/sys/devices", fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_symlink()) {
      it.disable_recursion_pending();
    } else if (it->path().filename() == "uevent" && it->is_regular_file()) {
      ++count;
    }
  }
  return count;
}

// This machine's devices, whatever they are: each has a name, a device path and the root classes.
// Devices may come or go while the test looks (a disk or a network interface of another program), so
// the services are compared with a device count that stood the same before and after they were listed.
TEST(SysfsServiceSource, RealDevicesHaveTheExpectedShape) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::size_t before = DeviceCount();
    auto port = NotificationPort::CreateSystem();
    ASSERT_NE(port, nullptr);
    Listener listener{port, {}, 0};
    auto iterator =
        port->AddMatchingNotification(NotificationType::kPublish, "IOService", &Listener::Callback, &listener);
    ASSERT_TRUE(iterator.has_value());
    std::size_t count = 0;
    while (Service service = port->IteratorNext(*iterator)) {
      ++count;
      ASSERT_TRUE(service->name && service->path);
      EXPECT_FALSE(service->name->empty());
      EXPECT_TRUE(service->path->starts_with("IOService:/devices/")) << *service->path;
      EXPECT_TRUE(service->path->ends_with("/" + *service->name)) << *service->path;
      ASSERT_GE(service->classChain.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(service->classChain.end() - 3, service->classChain.end()),
                (std::vector<std::string>{"IOService", "IORegistryEntry", "OSObject"}));
    }
    if (DeviceCount() != before) continue;
    EXPECT_EQ(count, before) << "one service per device";
    return;
  }
  ADD_FAILURE() << "the machine's devices changed during every look";
}

}  // namespace
}  // namespace Platform::IORegistry

// The configuration-loaded actor: the three announcements and their independence, the hardware keys
// and their defaults, the grouping tags' limit, the OS version file's limit, the directory-service
// domain and the boot arguments.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Platform/Root/Root.h"
#include "Source/Core/HardwareInfo/HardwareInfoManager.h"
#include "Source/Engine/ConfigurationLoaded/ConfigurationLoadedActor.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Source/StorageManager/SimpleStoreValue.h"
#include "Source/utils/Paths.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Source/Core/HardwareInfo/SmbiosFixtures.h"
#include "Tests/Support/HangBound.h"

namespace {

namespace fs = std::filesystem;
using Actors::ConfigurationLoadedActor;
using Bus = EventsTest::RecordingBus;
using F = ConfigurationLoadedActor::Fields;
using namespace HardwareInfo;

std::optional<SmbiosTables> FixtureTables() {
  const auto table = HardwareInfoTest::OrdinaryTable();
  return SmbiosTables{HardwareInfoTest::EntryPoint2(static_cast<std::uint16_t>(table.size())), table};
}

// Leaf 0 "GenuineIntel" with highest leaf 1; leaf 1 signature 0x806EC with AVX (mask bit 32).
void FixtureCpuid(std::uint32_t leaf, std::uint32_t, std::uint32_t r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
  if (leaf == 0) {
    r[0] = 1;
    std::memcpy(&r[1], "Genu", 4);
    std::memcpy(&r[3], "ineI", 4);
    std::memcpy(&r[2], "ntel", 4);
  } else if (leaf == 1) {
    r[0] = 0x806EC;
    r[2] = 1u << 28;
  }
}

// Hardware information whose chipset data a test chooses; every other key from the real manager.
class ChipsetHardware : public QVComponent<IHardwareProperty> {
 public:
  ChipsetHardware(IHardwareProperty* inner, std::array<std::uint16_t, 4> chipset)
      : QVComponent(nullptr), inner_(inner), chipset_(chipset) {}
  NTSTATUS GetHardwareProperty(std::uint32_t key, void** value, std::uint64_t* size) override {
    if (key != kChipsetData) return inner_->GetHardwareProperty(key, value, size);
    *value = chipset_.data();
    if (*size == 8) return STATUS_SUCCESS;
    *size = 8;
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  NTSTATUS GetHardwareProperties(std::uint32_t count, _QV_HW_PROPERTY* requests) override {
    return inner_->GetHardwareProperties(count, requests);
  }

 private:
  IHardwareProperty* inner_;
  std::array<std::uint16_t, 4> chipset_;
};

class ConfigurationLoadedActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimpleStore::shared()->setLocation(Paths::usermodeSimpleStore());
    HardwareInfoManager::UseSources({&FixtureTables, &FixtureCpuid});
    ASSERT_EQ(CreateHardwareInfoManager(&manager_), STATUS_SUCCESS);
    actor_ = new ConfigurationLoadedActor(nullptr);
    bootArgs_ = root_ / "cmdline";
    std::ofstream(bootArgs_) << "BOOT_IMAGE=/vmlinuz root=/dev/sda1 quiet\n";
    actor_->UseForTesting(manager_, bootArgs_);
  }
  void TearDown() override {
    actor_->Release();
    CloseHardwareInfoManager(manager_);
    HardwareInfoManager::UseSources(HardwareSources::Machine());
    SimpleStore::shared()->setLocation(savedLocation_);
  }

  // Delivers a configuration-loaded event with every field unless `without` names one.
  void Deliver(std::uint16_t without = 0) {
    EventsTest::FieldEvent event(0x108000AA);
    const std::pair<std::uint16_t, void*> fields[] = {
        {F::kContextTimeStamp, &time_}, {F::kConfigurationVersion, &version_}, {F::kConfigIdBase, &base_},
        {F::kConfigIdBuild, &build_},   {F::kConfigIdPlatform, &platform_},    {F::kTargetFileName, &name_}};
    for (const auto& [id, value] : fields) {
      if (id != without) event.Put(id, value);
    }
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(actor_->ProcessEvent(&context, &event, 0), STATUS_SUCCESS);
  }

  IEvent* Thrown(_QV_EVENT_TYPE type) {
    for (IEvent* event : bus_.Thrown()) {
      if (event->GetEventType() == type) return event;
    }
    return nullptr;
  }

  void WriteTags(std::size_t bytes) {
    std::u16string keyText = u"groupingTags";
    const UNICODE_STRING key{static_cast<std::uint16_t>(keyText.size() * 2),
                             static_cast<std::uint16_t>(keyText.size() * 2), keyText.data()};
    const std::string tags(bytes, 't');
    ASSERT_EQ(Utils::SetSimpleStoreValue(&key, tags.data(), static_cast<std::uint32_t>(tags.size())), STATUS_SUCCESS);
  }

  void WriteUnderRoot(const std::string& path, const std::string& bytes) {
    const std::string full = Platform::SystemPath(path);
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
  }

  std::string savedLocation_ = SimpleStore::shared()->location();
  TemporaryRoot root_;
  Bus bus_;
  HardwareInfoManager* manager_ = nullptr;
  ConfigurationLoadedActor* actor_ = nullptr;
  std::string bootArgs_;
  std::int64_t time_ = 133100000000000000;
  std::uint32_t version_ = 7, base_ = 0x03EF0001, build_ = 11501, platform_ = 4;
  std::u16string nameText_ = u"Zero";
  UNICODE_STRING name_{8, 8, nameText_.data()};
};

TEST_F(ConfigurationLoadedActorTest, AnnouncesTheAgentTheOsAndTheDomainInOrder) {
  WriteTags(256);
  Deliver();
  const auto thrown = bus_.Thrown();
  ASSERT_EQ(thrown.size(), 3u);
  EXPECT_EQ(thrown[0]->GetEventType(), ConfigurationLoadedActor::kAgentOnlineType);
  EXPECT_EQ(thrown[1]->GetEventType(), ConfigurationLoadedActor::kOsVersionInfoType);
  EXPECT_EQ(thrown[2]->GetEventType(), ConfigurationLoadedActor::kHostDomainAndBootInfoType);

  IEvent* online = thrown[0];
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(*Bus::Field<std::int64_t>(online, F::kContextTimeStamp), time_);
  EXPECT_EQ(*Bus::Field<std::int64_t>(online, F::kAgentLocalTime), time_);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(online, F::kConfigurationVersion), version_);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(online, F::kConfigIdPlatform), platform_);
  EXPECT_EQ(Bus::Text(online, F::kTargetFileName), u"Zero");
  EXPECT_EQ(Bus::Text(online, F::kAgentVersion), u"5.34.11501.0");
  EXPECT_EQ(Bus::Text(online, F::kComputerName), std::u16string(host, host + std::strlen(host)));
  EXPECT_EQ(*Bus::Field<std::uint32_t>(online, F::kAgentLoadFlags), 0u);
  const std::vector<std::u16string> identity = {u"Firmware Co", u"1.2.3",       u"05/06/2024", u"Maker Inc",
                                                u"Model 9",     u"Board Maker", u"Board X1",   u"Case Maker"};
  for (std::size_t i = 0; i < identity.size(); ++i) {
    EXPECT_EQ(Bus::Text(online, static_cast<std::uint16_t>(423 + i)), identity[i]) << 423 + i;
  }
  EXPECT_EQ(Bus::Text(online, F::kSystemSerialNumber), u"SN-0042");
  EXPECT_EQ(Bus::Text(online, F::kSystemSku), u"SKU-7");
  EXPECT_EQ(*Bus::Field<std::uint64_t>(online, F::kCpuFeaturesMask), std::uint64_t{1} << 32);
  EXPECT_EQ(*Bus::Field<std::uint8_t>(online, F::kChassisType), 0x0A);
  EXPECT_EQ(*Bus::Field<std::uint8_t>(online, F::kCpuVendor), 0);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(online, F::kCpuSignature), 0x806ECu);
  EXPECT_EQ(*Bus::Field<std::uint64_t>(online, F::kMicrocodeSignature), 0xDEADBEEFBAADCAFE);
  EXPECT_EQ(Bus::Field<std::uint16_t>(online, F::kNorthBridgeVendorId), nullptr) << "chipset data is all ones";
  EXPECT_EQ(Bus::Text(online, F::kSensorGroupingTags), std::u16string(256, u't'));
  EXPECT_EQ(Bus::Field<std::uint32_t>(online, 460), nullptr) << "BootId is not set";

  IEvent* os = thrown[1];
  struct utsname names {};
  ASSERT_EQ(uname(&names), 0);
  std::uint32_t major = 0, minor = 0;
  Actors::HostInformation::ParseRelease(names.release, &major, &minor);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(os, F::kMajorVersion), major);
  EXPECT_EQ(*Bus::Field<std::uint32_t>(os, F::kMinorVersion), minor);
  EXPECT_EQ(Bus::Text(os, F::kOsVersionString),
            std::u16string(names.version, names.version + std::strlen(names.version)));
  EXPECT_EQ(Bus::Field<_SIZED_BUFFER>(os, F::kOsVersionFileData), nullptr) << "no version file under this root";

  IEvent* domain = thrown[2];
  EXPECT_EQ(Bus::Text(domain, F::kBootArgs), u"BOOT_IMAGE=/vmlinuz root=/dev/sda1 quiet");
  for (std::uint16_t field : {F::kMachineDomain, F::kMachineDn, F::kSiteName, F::kDcName}) {
    EXPECT_EQ(Bus::Text(domain, field), u"") << field;
  }
}

TEST_F(ConfigurationLoadedActorTest, EachAnnouncementStandsOnItsOwn) {
  for (std::uint16_t missing : {F::kConfigIdPlatform, F::kContextTimeStamp, F::kTargetFileName}) {
    SCOPED_TRACE(missing);
    bus_.Clear();
    Deliver(missing);
    EXPECT_EQ(Thrown(ConfigurationLoadedActor::kAgentOnlineType), nullptr);
    EXPECT_NE(Thrown(ConfigurationLoadedActor::kOsVersionInfoType), nullptr);
    EXPECT_NE(Thrown(ConfigurationLoadedActor::kHostDomainAndBootInfoType), nullptr);
  }
  // Without hardware information there is no agent announcement; the others still go.
  bus_.Clear();
  actor_->UseForTesting(nullptr, bootArgs_);
  Deliver();
  EXPECT_EQ(Thrown(ConfigurationLoadedActor::kAgentOnlineType), nullptr);
  EXPECT_EQ(bus_.Thrown().size(), 2u);
  // A missing boot-arguments file gives empty boot arguments.
  bus_.Clear();
  actor_->UseForTesting(manager_, root_ / "no-cmdline");
  Deliver();
  IEvent* domain = Thrown(ConfigurationLoadedActor::kHostDomainAndBootInfoType);
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(Bus::Text(domain, F::kBootArgs), u"");
  // Without a file of its own the actor reads the kernel's command line under the root.
  bus_.Clear();
  std::filesystem::create_directories(root_ / "proc");
  std::ofstream(root_ / "proc/cmdline") << "root=/dev/under-the-root\n";
  actor_->UseForTesting(manager_, {});
  Deliver();
  domain = Thrown(ConfigurationLoadedActor::kHostDomainAndBootInfoType);
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(Bus::Text(domain, F::kBootArgs), u"root=/dev/under-the-root");
  // Other events are ignored.
  bus_.Clear();
  EventsTest::FieldEvent other(0x108000AB);
  _EVENTBUS_CONTEXT context{&bus_, nullptr};
  actor_->ProcessEvent(&context, &other, 0);
  EXPECT_TRUE(bus_.Thrown().empty());
}

TEST_F(ConfigurationLoadedActorTest, GroupingTagsOfMoreThan256BytesAreLeftOut) {
  for (const auto& [bytes, sent] : std::vector<std::pair<std::size_t, bool>>{{256, true}, {257, false}, {1, true}}) {
    SCOPED_TRACE(bytes);
    bus_.Clear();
    WriteTags(bytes);
    Deliver();
    IEvent* online = Thrown(ConfigurationLoadedActor::kAgentOnlineType);
    ASSERT_NE(online, nullptr);
    EXPECT_EQ(Bus::Field<UNICODE_STRING>(online, F::kSensorGroupingTags) != nullptr, sent);
  }
}

// A property list of exactly `size` bytes.
std::string VersionPlist(std::size_t size) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ProductVersion</key><string>";
  const std::string tail = "</string></dict></plist>\n";
  return head + std::string(size - head.size() - tail.size(), '1') + tail;
}

TEST_F(ConfigurationLoadedActorTest, TheOsVersionFileGoesWholeUpTo2047Bytes) {
  for (const auto& [size, sent] : std::vector<std::pair<std::size_t, bool>>{{2047, true}, {2048, false}, {300, true}}) {
    SCOPED_TRACE(size);
    bus_.Clear();
    const std::string plist = VersionPlist(size);
    ASSERT_EQ(plist.size(), size);
    WriteUnderRoot(Actors::HostInformation::kOsVersionFile, plist);
    Deliver();
    IEvent* os = Thrown(ConfigurationLoadedActor::kOsVersionInfoType);
    ASSERT_NE(os, nullptr) << "the event goes with or without the file";
    if (sent) {
      EXPECT_EQ(Bus::Text(os, F::kOsVersionFileName), u"/System/Library/CoreServices/SystemVersion.plist");
      const auto data = Bus::Bytes(os, F::kOsVersionFileData);
      EXPECT_EQ(std::string(data.begin(), data.end()), plist);
    } else {
      EXPECT_EQ(Bus::Field<UNICODE_STRING>(os, F::kOsVersionFileName), nullptr);
      EXPECT_EQ(Bus::Field<_SIZED_BUFFER>(os, F::kOsVersionFileData), nullptr);
    }
  }
  // A file that is not a property list is left out too.
  bus_.Clear();
  WriteUnderRoot(Actors::HostInformation::kOsVersionFile, "not a property list");
  Deliver();
  IEvent* os = Thrown(ConfigurationLoadedActor::kOsVersionInfoType);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(Bus::Field<_SIZED_BUFFER>(os, F::kOsVersionFileData), nullptr);
}

TEST_F(ConfigurationLoadedActorTest, TheDomainComesFromTheFirstDirectoryConfiguration) {
  const std::string folder = std::string(Actors::HostInformation::kActiveDirectoryFolder) + "/";
  const auto config = [](const std::string& nodeName, const std::string& options, const std::string& account) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>node name</key><string>" +
           nodeName + "</string>" + options + account + "</dict></plist>";
  };
  const std::string fullOptions =
      "<key>module options</key><dict><key>ActiveDirectory</key><dict><key>trust domain</key><string>corp.example"
      "</string><key>domain</key><string>dc1.corp.example</string></dict></dict>";
  const std::string account = "<key>trustaccount</key><string>HOST01$</string>";
  struct Case {
    const char* what;
    std::string file;
    Actors::HostInformation::DomainInfo expected;
  };
  const std::vector<Case> cases = {
      {"prefixed node name, full options",
       config("/Active Directory/CORP", fullOptions, account),
       {"CORP", "HOST01$", "corp.example", "dc1.corp.example"}},
      {"node name without the prefix", config("CORP2", "", account), {"CORP2", "", "", ""}},
      {"trust domain without domain",
       config("/Active Directory/X",
              "<key>module options</key><dict><key>ActiveDirectory</key><dict><key>trust domain</key><string>t"
              "</string></dict></dict>",
              account),
       {"X", "", "t", ""}},
      {"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Platform::SystemPath(folder));
    WriteUnderRoot(folder + "a.plist", c.file);
    WriteUnderRoot(folder + "b.plist", config("/Active Directory/SECOND", fullOptions, account));
    bus_.Clear();
    Deliver();
    IEvent* domain = Thrown(ConfigurationLoadedActor::kHostDomainAndBootInfoType);
    ASSERT_NE(domain, nullptr);
    const auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
    EXPECT_EQ(Bus::Text(domain, F::kMachineDomain), wide(c.expected.machineDomain));
    EXPECT_EQ(Bus::Text(domain, F::kMachineDn), wide(c.expected.machineAccount));
    EXPECT_EQ(Bus::Text(domain, F::kSiteName), wide(c.expected.trustDomain));
    EXPECT_EQ(Bus::Text(domain, F::kDcName), wide(c.expected.domain));
  }
}

TEST_F(ConfigurationLoadedActorTest, ChipsetDataIsSentUnlessItsDeviceWordIsAllOnes) {
  ChipsetHardware chipset(manager_, {0x8086, 0x3E30, 0x8086, 0xA305});
  actor_->UseForTesting(&chipset, bootArgs_);
  Deliver();
  IEvent* online = Thrown(ConfigurationLoadedActor::kAgentOnlineType);
  ASSERT_NE(online, nullptr);
  EXPECT_EQ(*Bus::Field<std::uint16_t>(online, F::kNorthBridgeVendorId), 0x8086);
  EXPECT_EQ(*Bus::Field<std::uint16_t>(online, F::kNorthBridgeDeviceId), 0x3E30);
  EXPECT_EQ(*Bus::Field<std::uint16_t>(online, F::kSouthBridgeVendorId), 0x8086);
  EXPECT_EQ(*Bus::Field<std::uint16_t>(online, F::kSouthBridgeDeviceId), 0xA305);
  actor_->UseForTesting(manager_, bootArgs_);
}

TEST(HostInformation, ReleaseNumbers) {
  const std::vector<std::tuple<const char*, std::uint32_t, std::uint32_t>> cases = {
      {"6.1.0-18-amd64", 6, 1},        {"17.7.0", 17, 7}, {"5", 5, 0}, {"", 0, 0}, {"4.x", 4, 0},
      {"99999999999.3", 0xFFFFFFFF, 3}};
  for (const auto& [release, major, minor] : cases) {
    std::uint32_t gotMajor = 1, gotMinor = 1;
    Actors::HostInformation::ParseRelease(release, &gotMajor, &gotMinor);
    EXPECT_EQ(gotMajor, major) << release;
    EXPECT_EQ(gotMinor, minor) << release;
  }
}

// The first directory-service configuration is whatever the folder holds first: a FIFO would hold the
// bus thread in open() until a writer came, and a link to a device such as /dev/zero would be read until
// memory ran out. Neither is a configuration file; the domain stays empty and the look comes back.
TEST(HostInformation, ADomainConfigurationThatIsNoFileIsNotRead) {
  const fs::path folder = fs::temp_directory_path() / ("qv-domain-" + std::to_string(::getpid()));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.plant(folder / "a.plist");
    auto look = std::async(std::launch::async, [&] { return Actors::HostInformation::GetDomainInfo(folder); });
    if (look.wait_for(TestSupport::kHangBound) != std::future_status::ready) {
      ADD_FAILURE() << "still reading at the hang bound";
      const int writer = ::open((folder / "a.plist").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      if (look.wait_for(TestSupport::kHangBound) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the domain look never ends\n", c.what);
        std::_Exit(1);  // the reading thread cannot be stopped; end rather than hang the run
      }
    }
    const Actors::HostInformation::DomainInfo info = look.get();
    EXPECT_EQ(info.machineDomain, "");
    EXPECT_EQ(info.domain, "");
  }
  fs::remove_all(folder);
}

}  // namespace

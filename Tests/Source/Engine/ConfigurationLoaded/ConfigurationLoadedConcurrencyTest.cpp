// The configuration-loaded actor is a queued receiver: the bus's workers deliver configuration-loaded
// events to it at once. Each delivery reads the directory-service domain; with names too long to live
// inside a string object (more than 15 characters) a domain shared between deliveries is freed by one
// while another copies it.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Root/Root.h"
#include "Source/Core/HardwareInfo/HardwareInfoManager.h"
#include "Source/Engine/ConfigurationLoaded/ConfigurationLoadedActor.h"
#include "Source/StorageManager/SimpleStore.h"
#include "Source/utils/Paths.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Source/Core/HardwareInfo/SmbiosFixtures.h"
#include "Tests/Support/DeliverTogether.h"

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

void FixtureCpuid(std::uint32_t leaf, std::uint32_t, std::uint32_t r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
  if (leaf == 0) {
    r[0] = 1;
    std::memcpy(&r[1], "Genu", 4);
    std::memcpy(&r[3], "ineI", 4);
    std::memcpy(&r[2], "ntel", 4);
  }
}

TEST(ConfigurationLoadedConcurrency, ReportsServedTogetherEachAnnounceTheWholeDomain) {
  TemporaryRoot root;
  const std::string savedStore = SimpleStore::shared()->location();
  SimpleStore::shared()->setLocation(Paths::usermodeSimpleStore());
  HardwareInfoManager::UseSources({&FixtureTables, &FixtureCpuid});
  HardwareInfoManager* manager = nullptr;
  ASSERT_EQ(CreateHardwareInfoManager(&manager), STATUS_SUCCESS);

  const std::string machineDomain = "CORPORATE-DIRECTORY.EXAMPLE.ORG";
  const std::string account = "WORKSTATION-000042$";
  const std::string trustDomain = "corporate-directory.example.org";
  const std::string domain = "dc01.corporate-directory.example.org";
  const fs::path folder = Platform::SystemPath(Actors::HostInformation::kActiveDirectoryFolder);
  fs::create_directories(folder);
  std::ofstream(folder / "a.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>node name</key><string>"
         "/Active Directory/"
      << machineDomain
      << "</string><key>module options</key><dict><key>ActiveDirectory</key><dict><key>trust domain</key><string>"
      << trustDomain << "</string><key>domain</key><string>" << domain
      << "</string></dict></dict><key>trustaccount</key><string>" << account << "</string></dict></plist>";
  const fs::path bootArgs = root / "cmdline";
  std::ofstream(bootArgs) << "root=/dev/sda1\n";

  Bus bus;
  auto* actor = new ConfigurationLoadedActor(nullptr);
  actor->UseForTesting(manager, bootArgs);

  std::int64_t time = 133100000000000000;
  std::uint32_t version = 7, base = 0x03EF0001, build = 11501, platform = 4;
  std::u16string nameText = u"Zero";
  UNICODE_STRING name{8, 8, nameText.data()};
  constexpr std::size_t kRounds = 25;
  TestSupport::DeliverTogether(kRounds, [&](std::size_t, std::size_t) {
    EventsTest::FieldEvent event(0x108000AA);
    event.Put(F::kContextTimeStamp, &time);
    event.Put(F::kConfigurationVersion, &version);
    event.Put(F::kConfigIdBase, &base);
    event.Put(F::kConfigIdBuild, &build);
    event.Put(F::kConfigIdPlatform, &platform);
    event.Put(F::kTargetFileName, &name);
    _EVENTBUS_CONTEXT context{&bus, nullptr};
    EXPECT_EQ(actor->ProcessEvent(&context, &event, 0), STATUS_SUCCESS);
  });

  const auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  std::size_t announced = 0;
  for (IEvent* event : bus.Thrown()) {
    if (event->GetEventType() != ConfigurationLoadedActor::kHostDomainAndBootInfoType) continue;
    ++announced;
    EXPECT_EQ(Bus::Text(event, F::kMachineDomain), wide(machineDomain));
    EXPECT_EQ(Bus::Text(event, F::kMachineDn), wide(account));
    EXPECT_EQ(Bus::Text(event, F::kSiteName), wide(trustDomain));
    EXPECT_EQ(Bus::Text(event, F::kDcName), wide(domain));
  }
  EXPECT_EQ(announced, TestSupport::kDeliveringThreads * kRounds);
  EXPECT_EQ(bus.Thrown().size(), 3 * TestSupport::kDeliveringThreads * kRounds) << "every delivery announces all three";

  bus.Clear();
  actor->Release();
  CloseHardwareInfoManager(manager);
  HardwareInfoManager::UseSources(HardwareSources::Machine());
  SimpleStore::shared()->setLocation(savedStore);
}

}  // namespace

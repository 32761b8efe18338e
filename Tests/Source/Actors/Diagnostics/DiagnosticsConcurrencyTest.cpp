// The diagnostics actor is a queued receiver: the bus's workers may deliver several user-mode
// configuration-loaded events to it at once. Each look lists, sends and stores its check time through
// the store's queue; none may lose or mix up another's reports.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/Diagnostics/DiagnosticsActor.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Actors/Diagnostics/UserModeConfigurationLoaded.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

class DiagnosticsConcurrency : public EventSourcesTest::ThrownEventsFixture {};

TEST_F(DiagnosticsConcurrency, LooksDeliveredTogetherEachSendTheirReportsAndStoreTheirTime) {
  TemporaryRoot root;
  auto store = SimpleStore::initAt(root / "simplestore.plist");
  std::atomic<std::uint64_t> looks{0};
  // Each look finds one report of the product of its own.
  auto actor =
      DiagnosticsActor::initWithManager(nullptr, std::make_shared<DiagnosticsManager>(store), [&](std::uint64_t) {
        QVMCrashInfo crash;
        crash.isQuorvantine = true;
        crash.fileURL = "/Library/Logs/DiagnosticReports/morvekd-" + std::to_string(looks++) + ".crash";
        crash.crashlogData = std::vector<std::uint8_t>(64, 0x78);
        crash.sensorBuildNumber = 11501;
        return std::vector<QVMCrashInfo>{crash};
      });
  ASSERT_NE(actor, nullptr);
  const double before = DiagnosticsManager::now();

  constexpr std::size_t kRounds = 20;
  TestSupport::DeliverTogether(kRounds, [&](std::size_t, std::size_t) {
    auto event = UserModeConfigurationLoaded();
    ASSERT_NE(event, nullptr);
    // The adapter gives each delivery a handle of its own on the delivering bus.
    actor->processEvent(event, QVFEventBus::initWithBusComponent(&bus_), 0);
  });

  constexpr std::size_t kDeliveries = TestSupport::kDeliveringThreads * kRounds;
  ASSERT_EQ(looks.load(), kDeliveries);
  std::map<std::string, int> sent;
  for (const auto& event : Thrown()) {
    auto notification = std::dynamic_pointer_cast<QVEventCrashNotificationMacV4>(event);
    ASSERT_NE(notification, nullptr);
    ++sent[notification->crashDumpFilePath().value_or("")];
    EXPECT_EQ(notification->crashDumpCompressedData(), std::optional(std::vector<std::uint8_t>(64, 0x78)));
  }
  EXPECT_EQ(sent.size(), kDeliveries) << "every report once";
  for (std::size_t look = 0; look < kDeliveries; ++look) {
    EXPECT_EQ(sent["/Library/Logs/DiagnosticReports/morvekd-" + std::to_string(look) + ".crash"], 1) << look;
  }
  std::expected<std::optional<double>, NSError> stored;
  store->queue()->Sync([&] { stored = store->getValue<double>(DiagnosticsManager::kStoreKey); });
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_GE(**stored, before);
  EXPECT_LE(**stored, DiagnosticsManager::now());
}

}  // namespace

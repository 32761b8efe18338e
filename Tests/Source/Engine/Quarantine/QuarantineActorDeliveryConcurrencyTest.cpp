// The quarantine actor is a queued receiver: the bus's workers deliver quarantine requests, rundowns
// and volume events to it at once. Each original is quarantined once and reported once, whatever runs
// beside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Engine/Quarantine/QuarantineActor.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Engine/Quarantine/QuarantineEvents.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;
using Actors::QuarantineActor;

class QuarantineActorDeliveryConcurrency : public StoreFixture {};

TEST_F(QuarantineActorDeliveryConcurrency, RequestsRundownsAndMountsDeliveredTogetherQuarantineEachOriginalOnce) {
  EventsTest::ManifestBus bus;
  std::mutex lock;
  std::map<std::string, int> local;        // LocalQuarantinedFile events by path
  std::map<std::string, int> quarantined;  // state events of quarantined records by path
  bus.onThrow = [&](IEvent* event) {
    Seen seen;
    if (SeenOf(event, &seen)) {
      std::lock_guard guard(lock);
      if (seen.kind == "local") ++local[seen.path];
      if (seen.kind == "state" && seen.state == 1) ++quarantined[seen.path];
    }
    event->Release();
  };
  IComponent* component = nullptr;
  ASSERT_EQ(QuarantineActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  void* out = nullptr;
  ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &out), STATUS_SUCCESS);
  component->Release();
  auto* actor = static_cast<IEventReceiver*>(out);
  const auto handle = [&](_QV_EVENT_TYPE type, const std::function<void(IPopulateEvent*)>& fill) {
    IEvent* event = BuildEvent(&bus, nullptr, type, fill);
    ASSERT_NE(event, nullptr);
    _EVENTBUS_CONTEXT context{&bus, nullptr};
    (void)actor->ProcessEvent(&context, event, 0);
    event->Release();
  };
  const std::u16string device = Wide(kTestDevice);
  const std::uint8_t writable = 1;
  handle(kFsVolumeMounted, MountFields(device, &writable));

  constexpr std::size_t kRounds = 12;
  std::vector<std::string> paths;
  for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::string name = "original-" + std::to_string(thread) + "-" + std::to_string(round);
      paths.push_back(MakeFile(name, name));
    }
  }
  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
    const std::string& path = paths[thread * kRounds + round];
    const std::u16string wide = Wide(path);
    const std::string name = fs::path(path).filename();
    Hash hash = Sha256Of(name);
    handle(kQuarantineFileV4, QuarantineFields(wide, hash));
    if (round % 4 == thread % 4) handle(kQuarantineRundown, {});
    if (round % 6 == thread % 6) handle(kFsVolumeMounted, MountFields(device, &writable));
  });

  for (const std::string& path : paths) {
    EXPECT_EQ(local[path], 1) << path;
    EXPECT_GE(quarantined[path], 1) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ(local.size(), paths.size());
  actor->Release();
}

}  // namespace

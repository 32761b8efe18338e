// The quarantine actor on a bus built from the embedded configuration "Zero": the routes "Zero"
// generates for it deliver volume, quarantine, action and rundown events to it, and what it throws
// reaches the receivers the configuration routes it to (here a recording stand-in for every other
// class).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Engine/Quarantine/QuarantineActor.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Source/Core/EventBus/ZeroBusClasses.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Source/Engine/Quarantine/QuarantineEvents.h"

namespace {

using namespace BusTest;
using namespace QuarantineTest;
namespace fs = std::filesystem;
using Actors::QuarantineActor;

std::mutex gSeenLock;
std::vector<Seen> gSeen;

// Stands in for every other class of the configuration; records the quarantine actor's events.
class Recorder : public TestComponents::EveryRole {
 public:
  explicit Recorder(void* context) : EveryRole(context) { ++probe->receiversAlive; }
  ~Recorder() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    Seen seen;
    if (!SeenOf(event, &seen)) return STATUS_SUCCESS;
    {
      std::lock_guard guard(gSeenLock);
      gSeen.push_back(seen);
    }
    probe->Add(seen.kind);
    return STATUS_SUCCESS;
  }
};

class QuarantineActorOnZeroConcurrency : public BusFixture {
 protected:
  void SetUp() override {
    {
      std::lock_guard guard(gSeenLock);
      gSeen.clear();
    }
    Fake() = FakeFileSystem{};
    Platform::SetFileSystemDescriber(&DescribeFake);
    fs::create_directories(root_.path() + "/Library/QV");
    files_ = root_.path() + "/files";
    fs::create_directories(files_);
    ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
    BusFixture::SetUp();
    const auto zero = ConfigurationManager::EmbeddedConfigZero();
    ASSERT_EQ(Build(std::vector<std::uint8_t>(zero.begin(), zero.end())), STATUS_SUCCESS);
  }
  void TearDown() override {
    BusFixture::TearDown();
    QuarantineFinalize();
    Platform::SetFileSystemDescriber(nullptr);
  }
  std::vector<Com::ClassTableRow> Classes() override {
    return ZeroClasses::Table(
        &ActivatableClass<Recorder, 0>::CreateInstance,
        {ZeroClasses::CoreRow(ClassIds::kEventBus),
         ZeroClasses::CoreRow(ClassIds::kDeterministicFilter),
         {ClassIds::kSituationalModelUid, "UidState", &ActivatableClass<TestComponents::UidState, 0>::CreateInstance},
         {ClassIds::kQuarantineActor, "Actors::QuarantineActor", &QuarantineActor::CreateInstance}});
  }

  // Builds an event of `type` on the bus and throws it; `fill` sets its fields.
  void Throw(_QV_EVENT_TYPE type, const std::function<void(IPopulateEvent*)>& fill = {}) {
    IEvent* event = BuildEvent(busInterface_, context_, type, fill);
    ASSERT_NE(event, nullptr);
    busInterface_->QVThrow(event);
  }

  // Waits for `count` recorded events in all; the recorded events sorted.
  std::vector<Seen> WaitForSeen(std::size_t count) {
    probe_.WaitFor(count);
    std::lock_guard guard(gSeenLock);
    std::vector<Seen> seen = gSeen;
    std::sort(seen.begin(), seen.end());
    return seen;
  }
  std::string MakePath(const std::string& name) const { return files_ + "/" + name; }

  // Waits, bounded, until the store's volume list is non-empty (or empty): the mount events are
  // delivered on the bus's workers.
  static bool WaitUntilVolumes(bool known) {
    QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::shared_lock guard(globals->VolumeLock);
        if (IsListEmpty(&globals->Volumes) != known) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  static bool WaitUntilVolumeKnown() { return WaitUntilVolumes(true); }
  static bool WaitUntilVolumeUnknown() { return WaitUntilVolumes(false); }

  TemporaryRoot root_;
  std::string files_;
};

TEST_F(QuarantineActorOnZeroConcurrency, RoutesDeliverVolumeQuarantineActionAndRundownEvents) {
  const std::u16string device = Wide(kTestDevice);
  const std::uint8_t writable = 1;
  Throw(kFsVolumeMounted, MountFields(device, &writable));
  ASSERT_TRUE(WaitUntilVolumeKnown());  // the mount event reached the actor

  const std::string path = MakePath("evil.bin");
  WriteAll(path, "payload");
  const std::u16string widePath = Wide(path);
  Hash hash = Sha256Of("payload");
  Throw(kQuarantineFileV4, QuarantineFields(widePath, hash));
  EXPECT_EQ(WaitForSeen(2), (std::vector<Seen>{{"local", path, 0, 0, 0x1000}, {"state", path, 1, 0, 0x1000}}));
  EXPECT_FALSE(fs::exists(path));

  const std::uint32_t release = 1;
  Throw(kQuarantinedFileAction, ActionFields(release, hash));
  const auto seen = WaitForSeen(4);
  EXPECT_EQ(seen, (std::vector<Seen>{{"local", path, 0, 0, 0x1000},
                                     {"result", "", 2, 0, 0},
                                     {"state", path, 1, 0, 0x1000},
                                     {"state", path, 2, 0, 0x7000}}));
  for (const Seen& s : seen) EXPECT_EQ(s.hashFirst, hash[0]) << s;
  EXPECT_EQ(ReadAll(path), "payload");

  Throw(kQuarantineRundown);  // reports the released record
  const auto afterRundown = WaitForSeen(5);
  EXPECT_EQ(std::count(afterRundown.begin(), afterRundown.end(), Seen{"state", path, 2, 0, 0x7000}), 2);

  Throw(kFsVolumeUnmounted, UnmountFields(device));
  EXPECT_TRUE(WaitUntilVolumeUnknown());  // the unmount event reached the actor
}

}  // namespace

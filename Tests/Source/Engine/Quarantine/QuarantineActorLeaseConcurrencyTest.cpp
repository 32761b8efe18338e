// The quarantine actor, on a bus built from the embedded configuration "Zero", asked to quarantine
// originals their owner holds a write lease on: a holder who gives the lease back is quarantined as if
// there were none, one who never gives it back once the kernel takes the lease away, and while such
// quarantines wait the bus goes on delivering: another file is quarantined meanwhile.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Engine/Quarantine/QuarantineActor.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Source/Core/EventBus/ZeroBusClasses.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Source/Engine/Quarantine/QuarantineEvents.h"
#include "Tests/Support/LeaseHolder.h"

namespace {

using namespace BusTest;
using namespace QuarantineTest;
namespace fs = std::filesystem;
using Actors::QuarantineActor;
using Clock = std::chrono::steady_clock;
using Holds = LeaseHolder::Holds;

constexpr uid_t kUser = 65534;

// Well below the kernel's lease-break time (45 s): what comes before it did not wait a lease out.
constexpr auto kBeforeTheBreak = std::chrono::seconds(30);
// Past the break time and its margin: what never comes by then never comes.
constexpr auto kPastTheBreak = std::chrono::seconds(120);

// The quarantine actor's events as the other classes of the configuration receive them.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;

  // The events received, sorted, once there are `count` of them; what there is at `bound`.
  std::vector<Seen> WaitFor(std::size_t count, std::chrono::seconds bound) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, bound, [&] { return seen.size() >= count; });
    std::vector<Seen> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};
Received* gReceived = nullptr;

class Recorder : public TestComponents::EveryRole {
 public:
  explicit Recorder(void* context) : EveryRole(context) { ++probe->receiversAlive; }
  ~Recorder() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    Seen seen;
    if (!SeenOf(event, &seen)) return STATUS_SUCCESS;
    std::lock_guard guard(gReceived->lock);
    gReceived->seen.push_back(seen);
    gReceived->changed.notify_all();
    return STATUS_SUCCESS;
  }
};

// Where the fixture keeps the bus the actor is made by: the actor answers on it, as the configuration
// has no manager to look the bus up by.
IEventBus* const* gBus = nullptr;

NTSTATUS CreateActorOnTheTestBus(void* context, IComponent** out) {
  const NTSTATUS status = QuarantineActor::CreateInstance(context, out);
  if (NT_SUCCESS(status)) static_cast<QuarantineActor*>(static_cast<IEventReceiver*>(*out))->UseBusForTesting(*gBus);
  return status;
}

class QuarantineActorLeaseConcurrency : public BusFixture {
 protected:
  void SetUp() override {
    gReceived = &received_;
    Fake() = FakeFileSystem{};
    Platform::SetFileSystemDescriber(&DescribeFake);
    fs::create_directories(root_.path() + "/Library/QV");
    files_ = root_.path() + "/files";
    fs::create_directories(files_);
    // The holder reaches its files.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(files_, fs::perms(0755));
    ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
    BusFixture::SetUp();
    const auto zero = ConfigurationManager::EmbeddedConfigZero();
    gBus = &busInterface_;
    ASSERT_EQ(Build(std::vector<std::uint8_t>(zero.begin(), zero.end())), STATUS_SUCCESS);
    // The test device as a fixed, writable, local volume.
    const std::u16string device = Wide(kTestDevice);
    const UNICODE_STRING text = View(device);
    const std::uint8_t writable = 1, no = 0;
    ASSERT_EQ(SaveVolumeData({&text, &writable, &no, &no, &no}), STATUS_SUCCESS);
  }
  void TearDown() override {
    BusFixture::TearDown();
    QuarantineFinalize();
    Platform::SetFileSystemDescriber(nullptr);
    gReceived = nullptr;
  }
  std::vector<Com::ClassTableRow> Classes() override {
    return ZeroClasses::Table(
        &ActivatableClass<Recorder, 0>::CreateInstance,
        {ZeroClasses::CoreRow(ClassIds::kEventBus),
         ZeroClasses::CoreRow(ClassIds::kDeterministicFilter),
         {ClassIds::kSituationalModelUid, "UidState", &ActivatableClass<TestComponents::UidState, 0>::CreateInstance},
         {ClassIds::kQuarantineActor, "Actors::QuarantineActor", &CreateActorOnTheTestBus}});
  }

  // A file of the user's named `name` that holds its name.
  std::string UsersFile(const std::string& name) {
    const std::string path = files_ + "/" + name;
    WriteAll(path, name);
    EXPECT_EQ(chown(path.c_str(), kUser, kUser), 0);
    return path;
  }
  // Asks the actor, through the bus, to quarantine `path`, which holds its name.
  void ThrowQuarantine(const std::string& path) {
    const std::u16string wide = Wide(path);
    Hash hash = Sha256Of(fs::path(path).filename());
    IEvent* event = BuildEvent(busInterface_, context_, kQuarantineFileV4, QuarantineFields(wide, hash));
    ASSERT_NE(event, nullptr);
    busInterface_->QVThrow(event);
  }
  static std::vector<Seen> Quarantined(const std::vector<std::string>& paths) {
    std::vector<Seen> seen;
    for (const std::string& path : paths) {
      seen.push_back({"local", path, 0, 0, 0x1000});
      seen.push_back({"state", path, 1, 0, 0x1000});
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  }

  Received received_;
  TemporaryRoot root_;
  std::string files_;
};

TEST_F(QuarantineActorLeaseConcurrency, AnOriginalWhoseLeaseIsGivenBackIsQuarantined) {
  const std::string path = UsersFile("given-back");
  LeaseHolder holder({path}, kUser, Holds::kGivesBackWhenAsked);
  const auto start = Clock::now();
  ThrowQuarantine(path);
  EXPECT_EQ(received_.WaitFor(2, kBeforeTheBreak), Quarantined({path}));
  EXPECT_LT(Clock::now() - start, kBeforeTheBreak) << "quarantined only once the kernel took the lease";
  EXPECT_GE(holder.counts().breaksAsked.load(), 1);
  EXPECT_FALSE(fs::exists(path));
  QUARANTINE_INFO* records = nullptr;
  ASSERT_EQ(GetQuarantinedFiles(nullptr, nullptr, &records), STATUS_SUCCESS);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records->State, QuarantineStateQuarantined);
  // The copy holds the original's bytes: released, they are back at the path.
  EXPECT_EQ(ReleaseQuarantinedFiles(records), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), "given-back");
  FreeQuarantineInfoList(records);
}

// More leased originals than the bus has threads to deliver with: were any of them waited for on a bus
// thread, the file after them would wait for the kernel's break time too.
TEST_F(QuarantineActorLeaseConcurrency, OriginalsNeverGivenBackWaitOffTheBusAndAreQuarantinedAtTheBreak) {
  const std::size_t count = std::min<std::size_t>(
      bus_->MainQueueThreads() + 1, Files::LeaseWaits::kMaxWaitingPerOwner + Files::LeaseWaits::kMaxQueuedPerOwner);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < count; ++i) kept.push_back(UsersFile("kept" + std::to_string(i)));
  LeaseHolder holder(kept, kUser, Holds::kNeverGivesBack);
  const std::string other = files_ + "/other";
  WriteAll(other, "other");

  const auto start = Clock::now();
  for (const std::string& path : kept) ThrowQuarantine(path);
  ThrowQuarantine(other);
  EXPECT_EQ(received_.WaitFor(2, kBeforeTheBreak), Quarantined({other}));
  EXPECT_LT(Clock::now() - start, kBeforeTheBreak) << "the other file waited behind the leased ones";
  EXPECT_FALSE(fs::exists(other));

  std::vector<std::string> all = kept;
  all.push_back(other);
  EXPECT_EQ(received_.WaitFor(2 * all.size(), kPastTheBreak), Quarantined(all));
  for (const std::string& path : kept) EXPECT_FALSE(fs::exists(path)) << path;
}

}  // namespace

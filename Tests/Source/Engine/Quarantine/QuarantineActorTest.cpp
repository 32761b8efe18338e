// The quarantine actor's handlers, called directly with a bus that records what is thrown.

#include "Source/Engine/Quarantine/QuarantineActor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Engine/Quarantine/QuarantineEvents.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;
using Actors::QuarantineActor;

constexpr std::uint64_t kDay = 864'000'000'000ULL;

class QuarantineActorTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    bus_.onThrow = [this](IEvent* event) {
      Seen seen;
      if (SeenOf(event, &seen)) thrown_.push_back(seen);
      event->Release();
    };
    IComponent* component = nullptr;
    ASSERT_EQ(QuarantineActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    void* out = nullptr;
    ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &out), STATUS_SUCCESS);
    void* other = nullptr;
    EXPECT_EQ(component->QueryInterface(1005, &other), STATUS_NOINTERFACE);
    component->Release();
    actor_ = static_cast<IEventReceiver*>(out);
  }
  void TearDown() override {
    if (actor_ != nullptr) actor_->Release();
    StoreFixture::TearDown();
  }

  // Builds an event and hands it to the actor; the handler's status.
  NTSTATUS Handle(_QV_EVENT_TYPE type, const std::function<void(IPopulateEvent*)>& fill = {}) {
    IEvent* event = BuildEvent(&bus_, nullptr, type, fill);
    EXPECT_NE(event, nullptr);
    if (event == nullptr) return STATUS_UNSUCCESSFUL;
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    const NTSTATUS status = actor_->ProcessEvent(&context, event, 0);
    event->Release();
    return status;
  }

  // A quarantined file `name` holding its name, `hash` its SHA-256, on the mounted test volume.
  std::string Quarantined(const std::string& name, Hash hash) {
    const std::string path = MakeFile(name, name);
    const std::u16string wide = Wide(path);
    EXPECT_EQ(Handle(kQuarantineFileV4, QuarantineFields(wide, hash)), STATUS_SUCCESS);
    thrown_.clear();
    return path;
  }

  void Mount() {
    const std::u16string device = Wide(kTestDevice);
    const std::uint8_t writable = 1;
    ASSERT_EQ(Handle(kFsVolumeMounted, MountFields(device, &writable)), STATUS_SUCCESS);
  }

  EventsTest::ManifestBus bus_;
  IEventReceiver* actor_ = nullptr;
  std::vector<Seen> thrown_;
};

TEST_F(QuarantineActorTest, AQuarantineThrowsTheLocalEventAndTheNewState) {
  Mount();
  const std::string path = MakeFile("q", "q");
  const std::u16string wide = Wide(path);
  Hash hash = Sha256Of("q");
  ASSERT_EQ(Handle(kQuarantineFileV4, QuarantineFields(wide, hash)), STATUS_SUCCESS);
  EXPECT_EQ(thrown_, (std::vector<Seen>{{"local", path, 0, 0, 0x1000}, {"state", path, 1, 0, 0x1000}}));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(QuarantineActorTest, RequestsItCannotServeThrowNothing) {
  const std::string path = MakeFile("r", "r");
  const std::u16string wide = Wide(path);
  Hash hash = Sha256Of("r");
  // No volume known: the store refuses and records state 4; the actor throws nothing.
  EXPECT_EQ(Handle(kQuarantineFileV4, QuarantineFields(wide, hash)), STATUS_QV_UNRECOGNIZED_MEDIA);
  Mount();
  // A path that is not there: the attributes cannot be read.
  const std::u16string missing = Wide(files_ + "/missing");
  EXPECT_EQ(Handle(kQuarantineFileV4, QuarantineFields(missing, hash)), STATUS_OBJECT_NAME_NOT_FOUND);
  // A symbolic link: neither it nor its target is read or moved.
  const std::string link = files_ + "/link";
  fs::create_symlink(path, link);
  const std::u16string wideLink = Wide(link);
  EXPECT_FALSE(NT_SUCCESS(Handle(kQuarantineFileV4, QuarantineFields(wideLink, hash))));
  EXPECT_TRUE(fs::is_symlink(link));
  // Without NormalizedPath.
  EXPECT_EQ(Handle(kQuarantineFileV4,
                   [&](IPopulateEvent* p) {
                     static const std::uint32_t pattern = 1;
                     SIZED_BUFFER buffer = Buffer(hash);
                     const UNICODE_STRING text = View(wide);
                     EXPECT_EQ(p->SetFieldData(46, &buffer), STATUS_SUCCESS);
                     EXPECT_EQ(p->SetFieldData(13, &text), STATUS_SUCCESS);
                     EXPECT_EQ(p->SetFieldData(74, &pattern), STATUS_SUCCESS);
                   }),
            STATUS_INVALID_PARAMETER);
  // A hash that is not a SHA-256.
  Hash shortHash = HashOf(3);
  EXPECT_EQ(Handle(kQuarantineFileV4,
                   [&](IPopulateEvent* p) {
                     static const std::uint32_t pattern = 1;
                     SIZED_BUFFER buffer{31, shortHash.data()};
                     const UNICODE_STRING text = View(wide);
                     EXPECT_EQ(p->SetFieldData(46, &buffer), STATUS_SUCCESS);
                     EXPECT_EQ(p->SetFieldData(13, &text), STATUS_SUCCESS);
                     EXPECT_EQ(p->SetFieldData(74, &pattern), STATUS_SUCCESS);
                     EXPECT_EQ(p->SetFieldData(769, &text), STATUS_SUCCESS);
                   }),
            STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(thrown_.empty());
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(QuarantineActorTest, ActionsAnswerWithTheirTargetStateAndStatus) {
  Mount();
  struct Case {
    const char* name;
    std::uint32_t action;
    bool withRecord;
    std::vector<Seen> thrown;  // with the record's path filled in below
    bool fileBack;
    bool recordLeft;
  };
  const Case cases[] = {
      {"release", 1, true, {{"state", "", 2, 0, 0x7000}, {"result", "", 2, 0, 0}}, true, true},
      {"delete", 2, true, {{"state", "", 3, 0, 0x3000}, {"result", "", 3, 0, 0}}, false, true},
      {"unwhitelist", 3, true, {{"state", "", 5, 0, 0x6000}, {"result", "", 5, 0, 0}}, false, false},
      {"an unknown action", 4, true, {{"result", "", 0, 0xC000000D, 0}}, false, true},
      {"action 0", 0, true, {{"result", "", 0, 0xC000000D, 0}}, false, true},
      {"a hash without records", 1, false, {{"result", "", 2, 0xC000000D, 0}}, false, false},
  };
  std::uint8_t seed = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "act" + std::to_string(seed);
    Hash hash = c.withRecord ? Sha256Of(name) : HashOf(seed);
    ++seed;
    const std::string path = c.withRecord ? Quarantined(name, hash) : "";
    thrown_.clear();
    ASSERT_EQ(Handle(kQuarantinedFileAction, ActionFields(c.action, hash)),
              static_cast<NTSTATUS>(c.thrown.back().status));
    std::vector<Seen> expected = c.thrown;
    for (Seen& s : expected) {
      if (s.kind == "state") s.path = path;
    }
    EXPECT_EQ(thrown_, expected);
    for (const Seen& s : thrown_) EXPECT_EQ(s.hashFirst, hash[0]);
    if (c.withRecord) EXPECT_EQ(fs::exists(path), c.fileBack);
    SIZED_BUFFER filter = Buffer(hash);
    List left;
    ASSERT_EQ(GetQuarantinedFiles(&filter, nullptr, &left.head), STATUS_SUCCESS);
    EXPECT_EQ(left.head != nullptr, c.recordLeft);
  }
}

TEST_F(QuarantineActorTest, ARundownPurgesOldEntriesOnceAndReportsEveryOtherOne) {
  const std::u16string folder = Wide(folder_);
  const UNICODE_STRING folderText = View(folder);
  fs::create_directories(folder_);
  const std::uint64_t now = QuarantineNow();
  for (const auto& [seed, name, age] : {std::tuple{0x60, "/old", 31 * kDay}, std::tuple{0x61, "/new", kDay}}) {
    Hash hash = HashOf(static_cast<std::uint8_t>(seed));
    const std::u16string wide = Wide(name);
    const UNICODE_STRING text = View(wide);
    QUARANTINE_INFO* info = BuildQuarantineInfo(&folderText, &text, hash.data(), 0, nullptr);
    ASSERT_NE(info, nullptr);
    info->State = QuarantineStateQuarantined;
    info->QuarantineTime = now - age;
    ASSERT_EQ(PersistQuarantineInfo(info), STATUS_SUCCESS);
    FreeQuarantineInfoList(info);
  }
  ASSERT_EQ(Handle(kQuarantineRundown), STATUS_SUCCESS);
  EXPECT_EQ(thrown_, (std::vector<Seen>{{"state", "/old", 6, 0, 0x5000}, {"state", "/new", 1, 0, 0}}));
  thrown_.clear();
  ASSERT_EQ(Handle(kQuarantineRundown), STATUS_SUCCESS);
  EXPECT_EQ(thrown_, (std::vector<Seen>{{"state", "/new", 1, 0, 0}}));
}

TEST_F(QuarantineActorTest, ARundownOfAnEmptyQuarantineThrowsNothingAndSucceeds) {
  fs::create_directories(folder_);
  EXPECT_EQ(Handle(kQuarantineRundown), STATUS_SUCCESS);
  EXPECT_TRUE(thrown_.empty());
}

TEST_F(QuarantineActorTest, VolumeEventsKeepTheList) {
  const std::u16string device = Wide(kTestDevice);
  // Mounted without media fields: known, but not writable.
  ASSERT_EQ(Handle(kFsVolumeMounted, MountFields(device, nullptr)), STATUS_SUCCESS);
  const std::string path = MakeFile("v", "v");
  const std::u16string wide = Wide(path);
  Hash hash = Sha256Of("v");
  EXPECT_EQ(Handle(kQuarantineFileV4, QuarantineFields(wide, hash)), STATUS_QV_MEDIA_WRITE_PROTECTED);
  ASSERT_EQ(Handle(kFsVolumeUnmounted, UnmountFields(device)), STATUS_SUCCESS);
  const std::uint8_t writable = 1;
  ASSERT_EQ(Handle(kFsVolumeMounted, MountFields(device, &writable)), STATUS_SUCCESS);
  EXPECT_EQ(Handle(kQuarantineFileV4, QuarantineFields(wide, hash)), STATUS_SUCCESS);
}

}  // namespace

// The manager over a scripted session: the mount bookkeeping of each callback, restarts, and the
// reconciliation with the present disks at start.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/DiskArbitration/FakeSession.h"
#include "Source/EventSources/DiskArbitration/DiskArbitrationManager.h"

namespace {

namespace DA = Platform::DiskArbitration;

void Drain(Platform::RunLoop& loop) {
  loop.Stop();
  loop.Run();
}

DA::Description Mounted(const std::string& path) {
  return {{"DAVolumePath", DA::Url{path}}, {"DAVolumeKind", std::string("ext4")}, {"DAVolumeNetwork", false}};
}
DA::Description Unmounted() { return {{"DAVolumeKind", std::string("ext4")}, {"DAVolumeNetwork", false}}; }

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.diskDidMount = [this](const DA::Disk& disk, const DiskInfo& info) {
      log_.push_back("mount " + disk.identity() + " " + info.volumeMountPoint().value_or("?"));
    };
    manager_.diskDidUnmount = [this](const DiskInfo& info) {
      log_.push_back("unmount " + info.volumeMountPoint().value_or("?"));
    };
  }
  std::vector<std::string> Take() {
    Drain(loop_);
    return std::exchange(log_, {});
  }

  Platform::RunLoop loop_;
  std::shared_ptr<DA::FakeSession> session_ = DA::FakeSession::Create();
  DiskArbitrationManager manager_{session_, loop_};
  std::vector<std::string> log_;
};

using Log = std::vector<std::string>;

TEST_F(ManagerFixture, CallbackEdgeCases) {
  ASSERT_TRUE(manager_.start());
  struct Step {
    enum { kAppear, kChange, kDisappear } what;
    const char* identity;
    std::optional<DA::Description> description;
    std::vector<std::string> keys;
    Log expected;
  };
  const Step steps[] = {
      // No mount point: nothing; then the path is set: one mount.
      {Step::kAppear, "1:1", Unmounted(), {}, {}},
      {Step::kChange, "1:1", Mounted("/a"), {"DAVolumePath"}, {"mount 1:1 /a"}},
      // A change of a known volume that still has its mount point: nothing.
      {Step::kChange, "1:1", Mounted("/a"), {"DAVolumePath"}, {}},
      // A change that does not name the path is not looked at.
      {Step::kChange, "1:1", Unmounted(), {"DAVolumeName"}, {}},
      // The path goes: unmount, and the volume is forgotten (a second removal says nothing).
      {Step::kChange, "1:1", Unmounted(), {"DAVolumePath"}, {"unmount /a"}},
      {Step::kDisappear, "1:1", Unmounted(), {}, {}},
      // Disappearing without a path: the remembered mount point.
      {Step::kAppear, "2:2", Mounted("/b"), {}, {"mount 2:2 /b"}},
      {Step::kDisappear, "2:2", DA::Description{{"DAVolumeNetwork", false}}, {}, {"unmount /b"}},
      // Never reported mounted: nothing.
      {Step::kDisappear, "3:3", Mounted("/c"), {}, {}},
      // A description that cannot be copied changes nothing.
      {Step::kAppear, "4:4", Mounted("/d"), {}, {"mount 4:4 /d"}},
      {Step::kDisappear, "4:4", std::nullopt, {}, {}},
      {Step::kDisappear, "4:4", Mounted("/d"), {}, {"unmount /d"}},
      // A mount without kind or network flag is still remembered, so its unmount is reported.
      {Step::kAppear, "5:5", DA::Description{{"DAVolumePath", DA::Url{"/e"}}}, {}, {"mount 5:5 /e"}},
      {Step::kAppear, "5:5", Mounted("/e"), {}, {}},
      {Step::kDisappear, "5:5", Mounted("/e"), {}, {"unmount /e"}},
  };
  int index = 0;
  for (const Step& step : steps) {
    DA::Disk disk(step.identity, step.description);
    switch (step.what) {
      case Step::kAppear:
        session_->Appear(disk);
        break;
      case Step::kChange:
        session_->Change(disk, step.keys);
        break;
      case Step::kDisappear:
        session_->Disappear(disk);
        break;
    }
    EXPECT_EQ(Take(), step.expected) << "step " << index;
    ++index;
  }
}

TEST_F(ManagerFixture, TwoDisksWithOnePathAreTwoVolumes) {
  ASSERT_TRUE(manager_.start());
  session_->Appear(DA::Disk("8:1", Mounted("/same")));
  session_->Appear(DA::Disk("8:2", Mounted("/same")));
  EXPECT_EQ(Take(), (Log{"mount 8:1 /same", "mount 8:2 /same"}));
  EXPECT_EQ(manager_.knownMountPoints().size(), 2u);
}

TEST_F(ManagerFixture, PresentDisksAreReportedAtStartAndOnceAfterARestart) {
  session_->Appear(DA::Disk("1:1", Mounted("/a")));
  ASSERT_TRUE(manager_.start());
  EXPECT_EQ(Take(), Log{"mount 1:1 /a"});
  ASSERT_TRUE(manager_.stop());
  EXPECT_EQ(session_->RegistrationCount(), 0u);
  EXPECT_FALSE(session_->IsScheduled());
  ASSERT_TRUE(manager_.start());
  EXPECT_EQ(Take(), Log{}) << "still known: not reported again";
  session_->Appear(DA::Disk("2:2", Mounted("/b")));
  session_->Disappear(DA::Disk("1:1", Mounted("/a")));
  EXPECT_EQ(Take(), (Log{"mount 2:2 /b", "unmount /a"})) << "each once: the first registrations are gone";
}

TEST_F(ManagerFixture, AnUnmountWhileStoppedIsReportedAtTheNextStart) {
  session_->Appear(DA::Disk("1:1", Mounted("/a")));
  session_->Appear(DA::Disk("2:2", Mounted("/b")));
  session_->Appear(DA::Disk("3:3", Mounted("/c")));
  ASSERT_TRUE(manager_.start());
  EXPECT_EQ(Take().size(), 3u);
  ASSERT_TRUE(manager_.stop());
  session_->Disappear(DA::Disk("1:1", Mounted("/a")));                     // gone
  session_->Change(DA::Disk("2:2", Mounted("/moved")), {"DAVolumePath"});  // remounted elsewhere
  Drain(loop_);
  EXPECT_TRUE(log_.empty()) << "nothing is delivered while stopped";
  ASSERT_TRUE(manager_.start());
  EXPECT_EQ(Take(), (Log{"unmount /a", "unmount /b", "mount 2:2 /moved"}));
  EXPECT_EQ(manager_.knownMountPoints(), (std::map<std::string, std::string>{{"2:2", "/moved"}, {"3:3", "/c"}}));
}

TEST(DiskArbitrationManager, WithoutASessionStartAndStopDoNothing) {
  Platform::RunLoop loop;
  DiskArbitrationManager manager(nullptr, loop);
  EXPECT_TRUE(manager.start());
  EXPECT_TRUE(manager.stop());
}

TEST(DiskArbitrationManager, DestroyingAStartedManagerUnregistersIt) {
  Platform::RunLoop loop;
  auto session = DA::FakeSession::Create();
  {
    DiskArbitrationManager manager(session, loop);
    ASSERT_TRUE(manager.start());
    EXPECT_EQ(session->RegistrationCount(), 3u);
  }
  EXPECT_EQ(session->RegistrationCount(), 0u);
  session->Appear(DA::Disk("1:1", Mounted("/a")));
  Drain(loop);  // would reach a destroyed manager if it were still registered
}

}  // namespace

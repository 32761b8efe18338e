// The event source on a bus stand-in: the events it throws, their fields, and the getters' kinds.

#include <gtest/gtest.h>

#include <vector>

#include "Platform/DiskArbitration/FakeSession.h"
#include "Source/EventSources/DiskArbitration/DiskArbitrationEventSource.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/EventSources/ThrownEvents.h"

namespace {

namespace DA = Platform::DiskArbitration;

void Drain(Platform::RunLoop& loop) {
  loop.Stop();
  loop.Run();
}

DA::Description Full() {
  return {
      {"DAVolumePath", DA::Url{"/Volumes/Data"}},
      {"DAVolumeKind", std::string("ext4")},
      {"DAVolumeNetwork", false},
      {"DAVolumeName", std::string("Data")},
      {"DAVolumeUUID", DA::Uuid{1, 2, 3}},
      {"DAAppearanceTime", 1.5},
      {"DAMediaBSDName", std::string("sdb1")},
      {"DAMediaBSDMajor", std::int64_t{8}},
      {"DAMediaBSDMinor", std::int64_t{17}},
      {"DAMediaSize", std::int64_t{1} << 40},
      {"DAMediaBlockSize", std::int64_t{512}},
      {"DAMediaRemovable", true},
      {"DAMediaWritable", true},
      {"DAMediaWhole", false},
      {"DADeviceModel", std::string("Stick")},
      {"DABusName", std::string("usb")},
  };
}

class DiskSourceFixture : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    source_ =
        DiskArbitrationEventSource::initWithContext(nullptr, std::make_unique<DiskArbitrationManager>(session_, loop_));
  }
  void TearDown() override {
    source_.reset();
    ThrownEventsFixture::TearDown();
  }

  Platform::RunLoop loop_;
  std::shared_ptr<DA::FakeSession> session_ = DA::FakeSession::Create();
  std::shared_ptr<DiskArbitrationEventSource> source_;
};

TEST_F(DiskSourceFixture, MountAndUnmountEventsCarryTheDescription) {
  DA::Description whole{{"DAMediaName", std::string("Stick Media")}};
  session_->Appear(DA::Disk("8:17", Full(), whole));
  ASSERT_TRUE(source_->start());
  Drain(loop_);
  auto events = Thrown();
  ASSERT_EQ(events.size(), 1u);
  auto mounted = std::dynamic_pointer_cast<QVEventLocalFsVolumeMountedMacV1>(events[0]);
  ASSERT_NE(mounted, nullptr);
  EXPECT_EQ(mounted->volumeMountPoint(), "/Volumes/Data");
  EXPECT_EQ(mounted->volumeFileSystemDriver(), "ext4");
  EXPECT_EQ(mounted->volumeIsNetwork()->value(), 0);
  EXPECT_EQ(mounted->volumeName(), "Data");
  EXPECT_EQ(mounted->volumeMediaBSDName(), "sdb1");
  EXPECT_EQ(mounted->volumeMediaBSDMinor()->value(), 17u);
  EXPECT_EQ(mounted->volumeMediaSize()->value(), std::int64_t{1} << 40);
  EXPECT_EQ(mounted->volumeSectorSize()->value(), 512);
  EXPECT_EQ(mounted->volumeMediaRemovable()->value(), 1);
  EXPECT_EQ(mounted->volumeMediaName(), "Stick Media");
  EXPECT_EQ(mounted->volumeUUID(), (UuidBytes{{1, 2, 3}}));
  // 1.5 s after 2001-01-01 as FILETIME ticks.
  EXPECT_EQ(mounted->volumeAppearanceTime()->value(), (std::int64_t{978307200} + 11644473600) * 10000000 + 15000000);
  EXPECT_EQ(mounted->volumeBusName(), "usb");
  EXPECT_FALSE(mounted->volumeMediaUUID().has_value());
  EXPECT_EQ(mounted->volumeMediaBSDUnit(), nullptr);
  EXPECT_GT(mounted->contextTimeStamp()->value(), 0);

  DA::Description gone = Full();
  gone.erase("DAVolumePath");
  session_->Disappear(DA::Disk("8:17", gone));
  Drain(loop_);
  events = Thrown();
  ASSERT_EQ(events.size(), 1u);
  auto unmounted = std::dynamic_pointer_cast<QVEventLocalFsVolumeUnmountedMacV1>(events[0]);
  ASSERT_NE(unmounted, nullptr);
  EXPECT_EQ(unmounted->volumeMountPoint(), "/Volumes/Data");
  EXPECT_EQ(unmounted->volumeName(), "Data");
  EXPECT_EQ(unmounted->volumeMediaBSDName(), "sdb1");
  EXPECT_TRUE(source_->stop());
}

TEST_F(DiskSourceFixture, AVolumeWithoutKindThrowsNoMountButItsUnmount) {
  ASSERT_TRUE(source_->start());
  DA::Description noKind = Full();
  noKind.erase("DAVolumeKind");
  session_->Appear(DA::Disk("8:17", noKind));
  Drain(loop_);
  EXPECT_TRUE(Thrown().empty());
  session_->Disappear(DA::Disk("8:17", noKind));
  Drain(loop_);
  auto events = Thrown();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<QVEventLocalFsVolumeUnmountedMacV1>(events[0]), nullptr);
}

TEST_F(DiskSourceFixture, AReleasedSourceThrowsNothing) {
  ASSERT_TRUE(source_->start());
  auto& manager = source_->manager();
  auto didMount = manager.diskDidMount;
  source_.reset();  // its manager is gone with it; the handler it installed must not reach it
  didMount(DA::Disk("1:1", Full()), DiskInfo{Full()});
  EXPECT_TRUE(Thrown().empty());
}

TEST(DiskInfo, NumbersOutsideTheirWidthOrOfAnotherKindAreAbsent) {
  struct Case {
    DA::Value value;
    bool asUInt8;
    bool asUInt16;
  } cases[] = {
      {std::int64_t{255}, true, true},
      {std::int64_t{256}, false, true},
      {std::int64_t{-1}, false, false},
      {std::int64_t{65536}, false, false},
      {true, true, true},
      {std::string("1"), false, false},
      {2.0, false, false},
  };
  for (const Case& c : cases) {
    DiskInfo info{{{"DAVolumeNetwork", c.value}, {"DAMediaBlockSize", c.value}}};
    EXPECT_EQ(info.volumeIsNetwork() != nullptr, c.asUInt8) << c.value.index();
    EXPECT_EQ(info.volumeSectorSize() != nullptr, c.asUInt16) << c.value.index();
  }
  DiskInfo text{{{"DAVolumePath", std::string("/not/a/url")}, {"DAVolumeUUID", std::string("x")}}};
  EXPECT_FALSE(text.volumeMountPoint().has_value());
  EXPECT_FALSE(text.volumeUUID().has_value());
  const DiskInfo ancient{{{"DAAppearanceTime", -1e300}}};
  EXPECT_EQ(ancient.volumeAppearanceTime(), nullptr) << "before 1601";
  EXPECT_EQ(DiskInfo::mediaName(DA::Disk("1:1", Full())), std::nullopt);
}

}  // namespace

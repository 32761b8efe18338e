// Sessions: delivery on the scheduled run loop, replay of present disks on registration, what waits
// while unscheduled, unregistration, watched keys; the mount-table session over a scripted mount table
// and sysfs; and one reading of this machine's real mounts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/FakeSession.h"
#include "Platform/DiskArbitration/MountInfo.h"
#include "Platform/DiskArbitration/MountTableSession.h"
#include "Tests/Support/HangBound.h"

namespace Platform::DiskArbitration {
namespace {

namespace fs = std::filesystem;

// Runs one pass of `loop` on this thread: every block posted before it runs.
void Drain(RunLoop& loop) {
  loop.Stop();
  loop.Run();
}

struct Seen {
  std::vector<std::string> log;   // "appeared vda1", "changed vda1 DAVolumePath", ...
  RunLoop* stopOnEach = nullptr;  // a loop to stop at each notification

  void Record(std::string line) {
    log.push_back(std::move(line));
    if (stopOnEach != nullptr) stopOnEach->Stop();
  }
};

void Appeared(const Disk& disk, void* context) { static_cast<Seen*>(context)->Record("appeared " + disk.identity()); }
void Disappeared(const Disk& disk, void* context) {
  static_cast<Seen*>(context)->Record("disappeared " + disk.identity());
}
void Changed(const Disk& disk, const std::vector<std::string>& keys, void* context) {
  std::string line = "changed " + disk.identity();
  for (const auto& key : keys) line += " " + key;
  static_cast<Seen*>(context)->Record(std::move(line));
}

Disk Volume(const std::string& identity, const std::string& path) {
  return Disk(identity, Description{{"DAVolumePath", Url{path}}});
}

TEST(FakeSession, ReplaysPresentDisksOnlyToTheNewRegistrationAndOnlyOnTheLoop) {
  RunLoop loop;
  auto session = FakeSession::Create();
  session->Appear(Volume("1:1", "/a"));  // nobody registered: no notification kept
  Seen first, second;
  session->registerDiskAppearedCallback(&Appeared, &first);
  session->scheduleWithRunLoop(loop);
  EXPECT_TRUE(first.log.empty()) << "delivered outside the loop";
  Drain(loop);
  EXPECT_EQ(first.log, std::vector<std::string>{"appeared 1:1"});
  session->registerDiskAppearedCallback(&Appeared, &second);
  session->Appear(Volume("2:2", "/b"));
  Drain(loop);
  EXPECT_EQ(first.log, (std::vector<std::string>{"appeared 1:1", "appeared 2:2"}));
  EXPECT_EQ(second.log, (std::vector<std::string>{"appeared 1:1", "appeared 2:2"})) << "replay, then the new disk once";
}

TEST(FakeSession, NotificationsWaitWhileUnscheduledAndUnregisteredCallbacksGetNothing) {
  RunLoop loop;
  auto session = FakeSession::Create();
  Seen kept, dropped;
  session->registerDiskDisappearedCallback(&Disappeared, &kept);
  session->registerDiskDisappearedCallback(&Disappeared, &dropped);
  session->Disappear(Volume("1:1", "/a"));
  Drain(loop);
  EXPECT_TRUE(kept.log.empty());
  session->unregisterCallback(reinterpret_cast<const void*>(&Disappeared), &dropped);
  session->scheduleWithRunLoop(loop);
  Drain(loop);
  EXPECT_EQ(kept.log, std::vector<std::string>{"disappeared 1:1"});
  EXPECT_TRUE(dropped.log.empty());
  session->unscheduleFromRunLoop(loop);
  session->Disappear(Volume("2:2", "/b"));
  Drain(loop);
  EXPECT_EQ(kept.log.size(), 1u);
}

TEST(FakeSession, DescriptionChangesReachOnlyWatchersOfAChangedKey) {
  RunLoop loop;
  auto session = FakeSession::Create();
  session->scheduleWithRunLoop(loop);
  Seen path, all;
  session->registerDiskDescriptionChangedCallback({"DAVolumePath"}, &Changed, &path);
  session->registerDiskDescriptionChangedCallback({}, &Changed, &all);
  session->Change(Volume("1:1", "/a"), {"DAVolumeName"});
  session->Change(Volume("1:1", "/a"), {"DAVolumeName", "DAVolumePath"});
  Drain(loop);
  EXPECT_EQ(path.log, std::vector<std::string>{"changed 1:1 DAVolumeName DAVolumePath"});
  EXPECT_EQ(all.log.size(), 2u);
}

// A mount table and sysfs of our own: one block device with a partition.
class MountTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-da-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    const fs::path disk = root_ / "sys/devices/pci0000:00/0000:00:05.0/virtio2/block/vdb";
    fs::create_directories(disk / "vdb1");
    fs::create_directories(disk / "queue");
    fs::create_directories(root_ / "sys/devices/pci0000:00/0000:00:05.0/virtio2/driverless");
    Write(disk / "removable", "1\n");
    Write(disk / "queue/logical_block_size", "4096\n");
    Write(disk / "vdb1/partition", "1\n");
    Write(disk / "vdb1/size", "2048\n");
    Write(disk / "vdb1/ro", "0\n");
    fs::create_directory_symlink(fs::path("../.."), disk / "device");
    Write(disk / "device/model", "  Test Disk  \n");
    fs::create_directories(root_ / "sys/dev/block");
    fs::create_directory_symlink("../../devices/pci0000:00/0000:00:05.0/virtio2/block/vdb/vdb1",
                                 root_ / "sys/dev/block/252:17");
    fs::create_directories(root_ / "dev/disk/by-uuid");
    fs::create_directories(root_ / "dev/disk/by-label");
    fs::create_symlink("../../vdb1", root_ / "dev/disk/by-uuid/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    fs::create_symlink("../../vdb1", root_ / "dev/disk/by-label/My\\x20Data");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  void Table(const std::string& text) { Write(root_ / "mountinfo", text); }
  MountTableSession::Paths Paths() const {
    return {(root_ / "mountinfo").string(), (root_ / "sys").string(), (root_ / "dev").string()};
  }

  fs::path root_;
};

constexpr const char* kMounted =
    "20 1 0:21 / /proc rw - proc proc rw\n"
    "21 1 252:17 / /data rw - ext4 /dev/vdb1 rw\n"
    "22 1 252:17 /x /bind rw - ext4 /dev/vdb1 rw\n"
    "23 1 0:40 / /net rw - nfs srv:/e rw\n";

TEST_F(MountTableFixture, DescribesBlockAndNetworkVolumesByDeviceNumber) {
  Table(kMounted);
  auto session = MountTableSession::Create(Paths());
  ASSERT_NE(session, nullptr);
  auto disks = session->copyPresentDisks();
  ASSERT_EQ(disks.size(), 2u) << "proc is no volume; the bind mount is the same disk";
  const Disk& data = disks[1].identity() == "252:17" ? disks[1] : disks[0];
  const Disk& net = disks[1].identity() == "252:17" ? disks[0] : disks[1];
  EXPECT_EQ(net.identity(), "0:40");
  const Description& d = *data.copyDescription();
  EXPECT_EQ(std::get<Url>(d.at("DAVolumePath")).path, "/data");
  EXPECT_EQ(std::get<std::string>(d.at("DAVolumeKind")), "ext4");
  EXPECT_EQ(std::get<bool>(d.at("DAVolumeNetwork")), false);
  EXPECT_EQ(std::get<std::string>(d.at("DAVolumeName")), "My Data");
  EXPECT_EQ(std::get<Uuid>(d.at("DAVolumeUUID"))[0], 0x0F);
  EXPECT_EQ(std::get<std::string>(d.at("DAMediaBSDName")), "vdb1");
  EXPECT_EQ(std::get<std::int64_t>(d.at("DAMediaBSDMajor")), 252);
  EXPECT_EQ(std::get<std::int64_t>(d.at("DAMediaBSDMinor")), 17);
  EXPECT_EQ(std::get<std::int64_t>(d.at("DAMediaSize")), 2048 * 512);
  EXPECT_EQ(std::get<std::int64_t>(d.at("DAMediaBlockSize")), 4096);
  EXPECT_EQ(std::get<bool>(d.at("DAMediaWhole")), false);
  EXPECT_EQ(std::get<bool>(d.at("DAMediaWritable")), true);
  EXPECT_EQ(std::get<bool>(d.at("DAMediaRemovable")), true);
  EXPECT_EQ(std::get<bool>(d.at("DADeviceInternal")), false);
  EXPECT_EQ(std::get<std::string>(d.at("DADeviceModel")), "Test Disk");
  EXPECT_EQ(std::get<std::string>(d.at("DAMediaPath")), "/devices/pci0000:00/0000:00:05.0/virtio2/block/vdb/vdb1");
  EXPECT_EQ(std::get<std::string>(data.copyWholeDiskDescription()->at("DAMediaName")), "Test Disk");
  EXPECT_TRUE(std::holds_alternative<double>(d.at("DAAppearanceTime")));
  EXPECT_EQ(std::get<bool>(net.copyDescription()->at("DAVolumeNetwork")), true);
}

TEST_F(MountTableFixture, UnmountChangesTheDescriptionAndRemovalMakesItDisappear) {
  Table(kMounted);
  auto session = MountTableSession::Create(Paths());
  ASSERT_NE(session, nullptr);
  RunLoop loop;
  Seen seen;
  session->scheduleWithRunLoop(loop);
  session->registerDiskAppearedCallback(&Appeared, &seen);
  session->registerDiskDisappearedCallback(&Disappeared, &seen);
  session->registerDiskDescriptionChangedCallback({"DAVolumePath"}, &Changed, &seen);
  Drain(loop);
  EXPECT_EQ(seen.log, (std::vector<std::string>{"appeared 0:40", "appeared 252:17"}));
  seen.log.clear();

  Table("20 1 0:21 / /proc rw - proc proc rw\n");
  session->Refresh();
  Drain(loop);
  EXPECT_EQ(seen.log, (std::vector<std::string>{"disappeared 0:40",
                                                "changed 252:17 DAVolumeKind DAVolumeName DAVolumeNetwork "
                                                "DAVolumePath DAVolumeUUID"}));
  seen.log.clear();

  Table(kMounted);
  session->Refresh();
  session->Refresh();  // nothing new the second time
  Drain(loop);
  EXPECT_EQ(seen.log, (std::vector<std::string>{"appeared 0:40",
                                                "changed 252:17 DAVolumeKind DAVolumeName DAVolumeNetwork "
                                                "DAVolumePath DAVolumeUUID"}));
  seen.log.clear();

  Table("");
  fs::remove(root_ / "sys/dev/block/252:17");
  session->Refresh();
  Drain(loop);
  EXPECT_EQ(seen.log, (std::vector<std::string>{"disappeared 0:40", "disappeared 252:17"}));
  session->unscheduleFromRunLoop(loop);  // the loop goes first
}

// A table that is a plain file, not the kernel's, signals nothing itself: the session watches its
// folder, so a new table renamed into place (as the kernel simulator publishes it) or written in place
// is read on the loop without anyone asking for a refresh.
TEST_F(MountTableFixture, APlainFileTableIsWatchedForReplacementAndWrites) {
  Table("20 1 0:21 / /proc rw - proc proc rw\n");
  auto session = MountTableSession::Create(Paths());
  ASSERT_NE(session, nullptr);
  RunLoop loop;
  Seen seen{{}, &loop};
  session->scheduleWithRunLoop(loop);
  session->registerDiskAppearedCallback(&Appeared, &seen);
  session->registerDiskDisappearedCallback(&Disappeared, &seen);
  Drain(loop);
  ASSERT_TRUE(seen.log.empty());
  // Bounded: a change that is never seen ends the run through the timer instead of hanging.
  const auto runUntilSeen = [&] {
    const auto guard = loop.AddTimer(TicksFromSeconds(TestSupport::kHangBound.count() * 60), 0, [&] { loop.Stop(); });
    loop.Run();
    loop.CancelTimer(guard);
  };

  Write(root_ / "mountinfo.new", "20 1 0:21 / /proc rw - proc proc rw\n23 1 0:40 / /net rw - nfs srv:/e rw\n");
  fs::rename(root_ / "mountinfo.new", root_ / "mountinfo");
  runUntilSeen();
  EXPECT_EQ(seen.log, std::vector<std::string>{"appeared 0:40"});
  seen.log.clear();

  Table("20 1 0:21 / /proc rw - proc proc rw\n");
  runUntilSeen();
  EXPECT_EQ(seen.log, std::vector<std::string>{"disappeared 0:40"});
  session->unscheduleFromRunLoop(loop);
}

TEST(MountTableSession, NoSessionWithoutAMountTable) {
  EXPECT_EQ(MountTableSession::Create({"/nonexistent/mountinfo", "/sys", "/dev"}), nullptr);
}

// This machine's own mounts, whatever they are: every reported disk has the shape the event source
// relies on, and there is one per block-device or network mount of the table.
TEST(MountTableSession, RealMountsHaveTheExpectedShape) {
  auto session = CreateSession();
  ASSERT_NE(session, nullptr);
  RunLoop loop;
  session->scheduleWithRunLoop(loop);
  std::vector<Disk> seen;
  session->registerDiskAppearedCallback(
      [](const Disk& disk, void* context) { static_cast<std::vector<Disk>*>(context)->push_back(disk); }, &seen);
  Drain(loop);
  session->unscheduleFromRunLoop(loop);

  std::ifstream in("/proc/self/mountinfo");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> expected;
  for (const MountEntry& entry : ParseMountInfo(table)) {
    if (entry.major != 0 || IsNetworkFileSystem(entry.fsType)) {
      expected.insert(std::to_string(entry.major) + ":" + std::to_string(entry.minor));
    }
  }
  std::set<std::string> identities;
  for (const Disk& disk : seen) {
    identities.insert(disk.identity());
    ASSERT_TRUE(disk.copyDescription().has_value());
    const Description& d = *disk.copyDescription();
    const Url& path = std::get<Url>(d.at("DAVolumePath"));
    EXPECT_TRUE(path.path.starts_with("/")) << path.path;
    EXPECT_FALSE(std::get<std::string>(d.at("DAVolumeKind")).empty());
    EXPECT_TRUE(std::holds_alternative<bool>(d.at("DAVolumeNetwork")));
    EXPECT_TRUE(std::holds_alternative<double>(d.at("DAAppearanceTime")));
    if (!std::get<bool>(d.at("DAVolumeNetwork"))) {
      const auto major = std::get<std::int64_t>(d.at("DAMediaBSDMajor"));
      const auto minor = std::get<std::int64_t>(d.at("DAMediaBSDMinor"));
      EXPECT_EQ(disk.identity(), std::to_string(major) + ":" + std::to_string(minor));
      if (d.contains("DAMediaSize")) EXPECT_GE(std::get<std::int64_t>(d.at("DAMediaSize")), 0);
      if (d.contains("DAMediaBSDName")) EXPECT_FALSE(std::get<std::string>(d.at("DAMediaBSDName")).empty());
    }
  }
  EXPECT_EQ(identities, expected);
  EXPECT_EQ(identities.size(), seen.size()) << "a disk was reported twice";
}

}  // namespace
}  // namespace Platform::DiskArbitration

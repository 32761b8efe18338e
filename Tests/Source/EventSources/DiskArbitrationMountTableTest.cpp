// The manager over the system's session, reading the mount table that the kernel simulator publishes
// under a temporary root: the simulator's volume is reported mounted, then unmounted, as the table is
// replaced while the run loop runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/MountTableSession.h"
#include "Platform/KernelSim/MountTable.h"
#include "Platform/Root/Root.h"
#include "Source/EventSources/DiskArbitration/DiskArbitrationManager.h"
#include "Tests/Support/HangBound.h"

namespace {

namespace DA = Platform::DiskArbitration;
namespace fs = std::filesystem;

class PublishedMountTable : public ::testing::Test {
 protected:
  void SetUp() override {
    previousRoot_ = Platform::RootPrefix();
    root_ = fs::temp_directory_path() / ("qv-mounttable-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    Platform::SetRootPrefix(root_.string());
  }
  void TearDown() override {
    Platform::SetRootPrefix(previousRoot_);
    fs::remove_all(root_);
  }
  // Runs the loop until a callback stops it (bounded: a change never seen ends the run instead of hanging).
  void RunUntilReported(Platform::RunLoop& loop) {
    const auto guard =
        loop.AddTimer(Platform::TicksFromSeconds(TestSupport::kHangBound.count() * 60), 0, [&] { loop.Stop(); });
    loop.Run();
    loop.CancelTimer(guard);
  }

  std::string previousRoot_;
  fs::path root_;
};

TEST_F(PublishedMountTable, TheSimulatorsVolumeIsReportedMountedThenUnmounted) {
  const Platform::KernelSim::MountTable table("/media/QV DEMO");
  ASSERT_TRUE(table.Publish(false));
  Platform::RunLoop loop;
  std::vector<std::string> log;
  DiskArbitrationManager manager(DA::MountTableSession::Create(DA::MountTableSession::SystemPaths()), loop);
  manager.diskDidMount = [&](const DA::Disk& disk, const DiskInfo& info) {
    log.push_back("mount " + disk.identity() + " " + info.volumeMountPoint().value_or("?"));
    loop.Stop();
  };
  manager.diskDidUnmount = [&](const DiskInfo& info) {
    log.push_back("unmount " + info.volumeMountPoint().value_or("?"));
    loop.Stop();
  };
  ASSERT_TRUE(manager.start());
  RunUntilReported(loop);
  EXPECT_EQ(log, std::vector<std::string>{"mount 8:1 /"}) << "the root file system, present at start";
  log.clear();

  ASSERT_TRUE(table.Publish(true));
  RunUntilReported(loop);
  EXPECT_EQ(log, std::vector<std::string>{"mount 8:33 /media/QV DEMO"});
  log.clear();

  ASSERT_TRUE(table.Publish(false));
  RunUntilReported(loop);
  EXPECT_EQ(log, std::vector<std::string>{"unmount /media/QV DEMO"});
  EXPECT_TRUE(manager.stop());
}

}  // namespace

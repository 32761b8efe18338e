// A quarantine by path of an original its owner holds a write lease on: a holder who gives the lease
// back when asked has the file quarantined as if there were no lease, long before the kernel would take
// the lease away.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/LeaseHolder.h"

namespace {

using namespace QuarantineTest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 65534;

class QuarantineLeaseConcurrency : public StoreFixture {};

TEST_F(QuarantineLeaseConcurrency, AnOriginalWhoseLeaseIsGivenBackIsQuarantinedAndReleasable) {
  MountTestVolume();
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(files_.c_str(), 0755), 0);
  const std::string path = MakeFile("leased", "leased bytes");
  ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
  LeaseHolder holder({path}, kUser, LeaseHolder::Holds::kGivesBackWhenAsked);

  const auto start = Clock::now();
  QUARANTINE_INFO* info = Quarantine(path, Sha256Of("leased bytes"));
  ASSERT_NE(info, nullptr) << std::hex << status_ << " " << detail_;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "quarantined only once the kernel took the lease";
  EXPECT_EQ(detail_, 0x1000);
  EXPECT_EQ(info->State, QuarantineStateQuarantined);
  EXPECT_GE(holder.counts().breaksAsked.load(), 1);
  EXPECT_FALSE(fs::exists(path));

  // The copy holds the original's bytes: released, they are back at the path.
  ASSERT_EQ(ReleaseQuarantinedFiles(info), STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(path), "leased bytes");
  FreeQuarantineInfoList(info);
}

}  // namespace

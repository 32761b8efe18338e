// A quarantine by path of an original its owner holds a write lease on: a holder who gives the lease
// back when asked has the file quarantined as if there were no lease, long before the kernel would take
// the lease away, also when the original waits its turn behind other leased files of its owner.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Tests/Source/Core/Quarantine/QuarantineFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/LeaseHolder.h"
#include "Tests/Support/ProcessManualClock.h"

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

// The original queued behind other opens of its owner, on a manual clock: the owner's two waits held by
// leases never given back, and two more of the owner's files queued whose holders give each lease back
// when asked and take it again at once (a queued open holds nothing open, so each of them takes a whole
// break time once its wait begins). The quarantine waits its turn apart from its own wait: it is not
// failed at the break bound from when it was asked while the original is only queued, and once its
// turn comes the original, given back when asked, is quarantined.
TEST_F(QuarantineLeaseConcurrency, AnOriginalQueuedBehindItsOwnersLeasesIsQuarantinedOnceItsTurnComes) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  const std::uint64_t bound = Files::LeaseBreakBound();
  MountTestVolume();
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(files_.c_str(), 0755), 0);
  auto owned = [&](const std::string& name, const std::string& bytes) {
    const std::string path = MakeFile(name, bytes);
    EXPECT_EQ(chown(path.c_str(), kUser, kUser), 0);
    return path;
  };
  const std::string path = owned("leased", "leased bytes");
  const std::string held0 = owned("held0", "x"), held1 = owned("held1", "x");
  const std::string again0 = owned("again0", "x"), again1 = owned("again1", "x");
  // Declared before the holders: a failed assertion kills them first, and the quarantine then ends.
  std::future<QUARANTINE_INFO*> quarantined;
  LeaseHolder original({path}, kUser, LeaseHolder::Holds::kGivesBackWhenAsked);
  LeaseHolder held({held0, held1}, kUser, LeaseHolder::Holds::kNeverGivesBack);
  // One holder a file: a holder gives every lease it holds back when asked for one.
  LeaseHolder takesAgain0({again0}, kUser, LeaseHolder::Holds::kTakesAgainAtOnce);
  LeaseHolder takesAgain1({again1}, kUser, LeaseHolder::Holds::kTakesAgainAtOnce);

  auto openedAhead = std::make_shared<std::atomic<int>>(0);
  Files::LeaseWaits ahead;
  const PathWalk::Fd folder(open(files_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"held0", "held1", "again0", "again1"}) {
    PathWalk::Fd entry;
    ASSERT_FALSE(PathWalk::OpenRegularFileAt(folder.get(), name, nullptr, &entry).has_value());
    ASSERT_TRUE(entry) << name << " is not leased";
    ASSERT_TRUE(ahead.Open(std::move(entry), [openedAhead](Files::LeaseWaits::Opened file, const struct stat&) {
      *openedAhead += file ? 1 : 0;
    }));
  }
  ASSERT_EQ(Files::LeaseWaits::Waiting(), Files::LeaseWaits::kMaxWaitingPerOwner);

  const std::uint64_t asked = clock.ContinuousTicks();
  quarantined = std::async(std::launch::async, [&] { return Quarantine(path, Sha256Of("leased bytes")); });
  // Four opens of its owner ahead: its turn within three bounds (two for them, one for the process).
  const std::uint64_t turn = asked + 3 * bound;
  ASSERT_TRUE(Testing::ParkedUntil(clock, quarantined, {turn, asked + bound}))
      << "the quarantine does not wait for the lease";
  clock.Advance(bound + Platform::TicksFromSeconds(1));
  ASSERT_TRUE(Testing::ParkedUntil(clock, quarantined, {turn}))
      << "the quarantine failed at the break bound while the original was only queued";

  held.Kill();  // the owner's waits end, the files ahead are opened, and the original is given back
  QUARANTINE_INFO* info = quarantined.get();
  ASSERT_NE(info, nullptr) << std::hex << status_ << " " << detail_;
  EXPECT_EQ(info->State, QuarantineStateQuarantined);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(TestSupport::Eventually([&] { return openedAhead->load() == 4; })) << "a file ahead was not opened";
  FreeQuarantineInfoList(info);
}

}  // namespace

// Uploads of files their owner holds a write lease on: a holder who gives the lease back when asked
// (even one who takes it again at once) has the file uploaded with its bytes, an upload queued behind
// its owner's other leased files is bounded by its own wait, not by the time it waited its turn, and a
// stop ends an attempt that waits for a lease at once, while other uploads go on meanwhile. No upload
// waits for a lease on a bounded reader (the process's few reads in flight).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "Source/Core/Files/BoundedRead.h"
#include "Source/Core/Files/LeaseWaits.h"
#include "Source/Core/Files/PathWalk.h"
#include "Tests/Source/Actors/LFO/UploadFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/LeaseHolder.h"
#include "Tests/Support/ProcessManualClock.h"

namespace {

using namespace UploadTest;
using Holds = LeaseHolder::Holds;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 65534;

// Well below the kernel's lease-break time (45 s): an end before it did not wait the lease out.
constexpr auto kBeforeTheBreak = std::chrono::seconds(30);

class UploadLeaseConcurrency : public UploadFixture {
 protected:
  // Each test begins with no open waiting for a lease and no read in flight in the process: a waiting
  // thread of an earlier test gives its wait back only after it handed its file over.
  void SetUp() override {
    UploadFixture::SetUp();
    ASSERT_TRUE(
        TestSupport::Eventually([] { return Files::LeaseWaits::Waiting() == 0 && BoundedRead::ReadsInFlight() == 0; }));
  }

  // A file of the user's with `content`, in the test's folder opened for the user to reach it.
  std::string UsersFile(const Bytes& content, const std::string& name) {
    EXPECT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string path = WriteFile(content, name);
    EXPECT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    return path;
  }
};

TEST_F(UploadLeaseConcurrency, ALeaseGivenBackWhenAskedIsUploadedWithTheFilesBytes) {
  StartServer();
  for (const Holds holds : {Holds::kGivesBackWhenAsked, Holds::kTakesAgainAtOnce}) {
    SCOPED_TRACE(static_cast<int>(holds));
    const Bytes content = Content(3 * 0x10000 + 17, static_cast<std::uint8_t>(holds));
    const std::string path = UsersFile(content, "leased" + std::to_string(static_cast<int>(holds)));
    LeaseHolder holder({path}, kUser, holds);
    const auto start = Clock::now();
    const auto result = Attempt(Request(path));
    const auto* complete = As<Complete>(result);
    ASSERT_NE(complete, nullptr) << (result ? Describe(*result) : "none");
    EXPECT_LT(Clock::now() - start, kBeforeTheBreak) << "uploaded only once the kernel took the lease away";
    EXPECT_EQ(complete->hash, Sha(content));
    EXPECT_EQ(server_->uploads().back().sha256, Sha(content).data()) << "the server took the file's bytes";
    EXPECT_GE(holder.counts().breaksAsked.load(), 1) << "the lease was never asked for";
  }
}

// An attempt waiting for a lease that is never given back holds its own stream and nothing else: another
// upload is made meanwhile, and a stop ends the waiting attempt at once, as stopped.
TEST_F(UploadLeaseConcurrency, AStopEndsAnAttemptWaitingForALeaseAtOnce) {
  StartServer();
  const std::string path = UsersFile(Content(5000), "kept");
  LeaseHolder holder({path}, kUser, Holds::kNeverGivesBack);
  const auto request = Request(path);
  auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
  auto task = LFOUploadTask::make(
      request, [done](LFOUploadResult result) { done->Set(std::move(result)); }, Stream(request.context.config));
  const auto start = Clock::now();
  task->resume();
  ASSERT_TRUE(TestSupport::Eventually([&] { return Files::LeaseWaits::Waiting() > 0 || done->IsSet(); }));
  ASSERT_EQ(Files::LeaseWaits::Waiting(), 1u) << "the attempt ended without waiting for the lease";
  EXPECT_EQ(BoundedRead::ReadsInFlight(), 0u) << "the attempt waits for the lease on its bounded reader";

  const Bytes other = Content(70000, 9);
  const auto otherResult = Attempt(Request(WriteFile(other, "other")));
  const auto* complete = As<Complete>(otherResult);
  ASSERT_NE(complete, nullptr) << (otherResult ? Describe(*otherResult) : "none");
  EXPECT_EQ(complete->hash, Sha(other));
  EXPECT_FALSE(done->IsSet()) << "the leased attempt did not wait";

  task->cancel();
  const auto result = done->Await(TestSupport::kPromptBound);
  ASSERT_TRUE(result.has_value()) << "the stop waits for the lease";
  EXPECT_LT(Clock::now() - start, kBeforeTheBreak) << "the stop waited for the kernel to take the lease away";
  EXPECT_EQ(FailedStatus(result), kStoppedStatus) << Describe(*result);
  EXPECT_EQ(done->ExtraCalls(), 0);
  EXPECT_EQ(server_->counters().requests, 1u) << "only the other upload's put request";
  holder.Kill();  // the waiting open ends with the lease
  EXPECT_TRUE(TestSupport::Eventually([&] { return Files::LeaseWaits::Waiting() == 0; }));
}

// The owner's two waits held by leases never given back, and two more files queued behind them whose
// holder gives each lease back when asked and takes it again at once (a queued open holds nothing open,
// so each of them would take a whole break time once its wait begins): the upload of a fifth file,
// queued behind the four, is not failed at its lease bound from the hand-in while it only waits its
// turn, and is made once the files ahead are opened. Driven on a manual clock.
TEST_F(UploadLeaseConcurrency, AnUploadQueuedBehindItsOwnersLeasesIsNotFailedWhileItWaitsItsTurn) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  timeout_ = 600;  // the stream's time-outs lie beyond what the clock is moved
  StartServer();
  const std::uint64_t bound = Files::LeaseBreakBound();
  LeaseHolder held({UsersFile(Content(100, 1), "held0"), UsersFile(Content(100, 2), "held1")}, kUser,
                   Holds::kNeverGivesBack);
  // One holder a file: a holder gives every lease it holds back when asked for one.
  LeaseHolder again0({UsersFile(Content(100, 3), "again0")}, kUser, Holds::kTakesAgainAtOnce);
  LeaseHolder again1({UsersFile(Content(100, 4), "again1")}, kUser, Holds::kTakesAgainAtOnce);
  const Bytes content = Content(3 * 0x10000 + 5, 5);
  const std::string path = UsersFile(content, "fifth");
  LeaseHolder fifth({path}, kUser, Holds::kGivesBackWhenAsked);
  // The four files ahead, handed in as another reader of leased files hands them in.
  Files::LeaseWaits others;
  for (const char* name : {"held0", "held1", "again0", "again1"}) {
    PathWalk::Fd entry;
    ASSERT_FALSE(PathWalk::OpenRegularFile((dir_ / name).string(), nullptr, &entry).has_value());
    ASSERT_TRUE(others.Open(std::move(entry), [](Files::LeaseWaits::Opened, const struct stat&) {}));
  }
  ASSERT_EQ(Files::LeaseWaits::Waiting(), Files::LeaseWaits::kMaxWaitingPerOwner);

  const auto request = Request(path);
  auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
  auto task = LFOUploadTask::make(
      request, [done](LFOUploadResult result) { done->Set(std::move(result)); }, Stream(request.context.config));
  const std::uint64_t handedIn = clock.ContinuousTicks();
  task->resume();
  // Until the attempt's lease wait is parked on the clock with `deadline`; false once the attempt ended.
  auto parkedUntil = [&](std::uint64_t deadline) {
    const auto end = Clock::now() + TestSupport::kHangBound;
    while (Clock::now() < end && !done->IsSet()) {
      if (clock.WaitForDeadlineFor(deadline, 5)) return true;
    }
    return false;
  };
  // Four opens of its owner ahead: its turn within three bounds (two for them, one for the process). The
  // stream's own timers are parked on the clock too, one of them at the lease bound from the hand-in.
  const std::uint64_t turn = handedIn + 3 * bound;
  ASSERT_TRUE(fifth.WaitForBreaks(1)) << "the attempt never reached the leased file";
  ASSERT_TRUE(parkedUntil(turn)) << "the attempt does not wait its turn apart from its own wait";
  EXPECT_EQ(BoundedRead::ReadsInFlight(), 0u) << "the attempt waits for the lease on its bounded reader";
  clock.Advance(bound + Platform::TicksFromSeconds(1));
  ASSERT_TRUE(parkedUntil(turn)) << "failed at its bound from the hand-in while only queued: "
                                 << (done->IsSet() ? Describe(*done->Await()) : "");

  held.Kill();  // the owner's waits end, the files ahead are opened, and then the fifth
  const auto result = done->Await(TestSupport::kHangBound);
  ASSERT_TRUE(result.has_value()) << "the attempt never ended";
  const auto* complete = As<Complete>(result);
  ASSERT_NE(complete, nullptr) << Describe(*result);
  EXPECT_EQ(complete->hash, Sha(content));
  EXPECT_EQ(server_->uploads().back().sha256, Sha(content).data()) << "the server took the file's bytes";
  EXPECT_EQ(done->ExtraCalls(), 0);
}

}  // namespace

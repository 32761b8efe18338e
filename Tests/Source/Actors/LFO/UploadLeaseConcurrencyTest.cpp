// Uploads of files their owner holds a write lease on: a holder who gives the lease back when asked
// (even one who takes it again at once) has the file uploaded with its bytes, and a stop ends an attempt
// that waits for a lease at once, while other uploads go on meanwhile.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "Source/Core/Files/LeaseWaits.h"
#include "Tests/Source/Actors/LFO/UploadFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/LeaseHolder.h"

namespace {

using namespace UploadTest;
using Holds = LeaseHolder::Holds;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 65534;

// Well below the kernel's lease-break time (45 s): an end before it did not wait the lease out.
constexpr auto kBeforeTheBreak = std::chrono::seconds(30);

class UploadLeaseConcurrency : public UploadFixture {
 protected:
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
  const std::size_t waitingBefore = Files::LeaseWaits::Waiting();
  const auto request = Request(path);
  auto done = std::make_shared<TlsTesting::Once<LFOUploadResult>>();
  auto task = LFOUploadTask::make(
      request, [done](LFOUploadResult result) { done->Set(std::move(result)); }, Stream(request.context.config));
  const auto start = Clock::now();
  task->resume();
  ASSERT_TRUE(TestSupport::Eventually([&] { return Files::LeaseWaits::Waiting() > waitingBefore || done->IsSet(); }));
  ASSERT_GT(Files::LeaseWaits::Waiting(), waitingBefore) << "the attempt ended without waiting for the lease";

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
  EXPECT_TRUE(TestSupport::Eventually([&] { return Files::LeaseWaits::Waiting() <= waitingBefore; }));
}

}  // namespace

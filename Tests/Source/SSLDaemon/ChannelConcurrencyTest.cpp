#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "Tests/Source/SSLDaemon/ChannelFixture.h"

namespace {

using namespace ChannelTesting;

// The slow request waits (bounded) until the fast one has been answered.
std::mutex gLock;
std::condition_variable gChanged;
bool gFastAnswered = false;
bool gSlowWaitedInVain = false;

void OrderingHandler(std::int64_t token, const _USERPROTO_COMMON* request) {
  const std::string_view path(reinterpret_cast<const char*>(request) + 12);
  if (path == "slow") {
    std::unique_lock guard(gLock);
    if (!gChanged.wait_for(guard, std::chrono::milliseconds(kWaitMs), [] { return gFastAnswered; })) {
      gSlowWaitedInVain = true;
    }
  }
  SendResponse(token, path == "slow" ? 0x11 : 0x22, request);
  if (path != "slow") {
    std::lock_guard guard(gLock);
    gFastAnswered = true;
    gChanged.notify_all();
  }
}

class ChannelConcurrencyTest : public ChannelFixture {};

TEST_F(ChannelConcurrencyTest, ParallelRequestsAreAnsweredOutOfOrderEachWithItsIdAndToken) {
  ASSERT_EQ(ConnectOnLoop(), KERN_SUCCESS);
  ASSERT_TRUE(service_->WaitForRequestPort(kWaitMs));
  {
    std::lock_guard guard(gLock);
    gFastAnswered = false;
    gSlowWaitedInVain = false;
  }
  ASSERT_TRUE(SetRequestHandler(UserProto::kDeleteFile, &OrderingHandler));
  ASSERT_TRUE(service_->SendRequest(1, Service::MakeRequest(0xDD01, 1, 100, Bytes("slow"))));
  ASSERT_TRUE(service_->SendRequest(2, Service::MakeRequest(0xDD01, 1, 200, Bytes("fast"))));
  ASSERT_TRUE(service_->WaitForReplies(2, kWaitMs));
  std::lock_guard guard(gLock);
  EXPECT_FALSE(gSlowWaitedInVain) << "the requests did not run in parallel";
  const auto replies = service_->Replies();
  ASSERT_EQ(replies.size(), 2u);
  // The fast one first, each reply carrying its own request's token, id and status.
  EXPECT_EQ(replies[0].token, 2);
  EXPECT_EQ(ParseCmdReturn(replies[0].bytes).requestId, 200u);
  EXPECT_EQ(ParseCmdReturn(replies[0].bytes).status, 0x22u);
  EXPECT_EQ(replies[1].token, 1);
  EXPECT_EQ(ParseCmdReturn(replies[1].bytes).requestId, 100u);
  EXPECT_EQ(ParseCmdReturn(replies[1].bytes).status, 0x11u);
}

TEST_F(ChannelConcurrencyTest, RepliesWhileTheServiceComesAndGoesNeverUseAClosedHandle) {
  ASSERT_EQ(ConnectOnLoop(), KERN_SUCCESS);
  std::atomic<bool> stop{false};
  std::thread replier([&] {
    const CmdReturn reply = UserProto::MakeCmdReturn(STATUS_SUCCESS, nullptr);
    while (!stop.load()) {
      const int result = Upcall(1, &reply, sizeof reply);
      EXPECT_TRUE(result == kUpcallSent || result == kUpcallNotConnected || result == kUpcallFailed);
    }
  });
  for (int round = 0; round < 10; ++round) {
    simulator_->Unpublish(Service::kServiceName);
    auto next = std::make_shared<Service>();
    ASSERT_TRUE(simulator_->Publish(Service::kServiceName, next));
    ASSERT_TRUE(next->WaitForRequestPort(kWaitMs)) << "round " << round;
    service_ = next;
  }
  stop = true;
  replier.join();
  // The last connection works.
  const std::size_t before = service_->Replies().size();
  ASSERT_TRUE(service_->SendRequest(5, Service::MakeRequest(0xDD0C, 1, 6)));
  ASSERT_TRUE(service_->WaitForReplies(before + 1, kWaitMs));
  EXPECT_EQ(service_->Replies().back().token, 5);
}

}  // namespace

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

// Requests in flight while the service goes and comes back: a worker that replies after its service
// went holds the connection it took, so that connection closes on the worker's thread when the worker
// lets go. Every reply carries its own request's id, and no service keeps a connection open afterwards.
std::mutex gCycleLock;
std::condition_variable gCycleChanged;
int gGeneration = 0;
int gStarted = 0;
int gAnswered = 0;

void HeldHandler(std::int64_t token, const _USERPROTO_COMMON* request) {
  {
    std::unique_lock guard(gCycleLock);
    const int generation = gGeneration;
    ++gStarted;
    gCycleChanged.notify_all();
    gCycleChanged.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return gGeneration != generation; });
  }
  SendResponse(token, STATUS_SUCCESS, request);
  std::lock_guard guard(gCycleLock);
  ++gAnswered;
  gCycleChanged.notify_all();
}

TEST_F(ChannelConcurrencyTest, RequestsInFlightWhileTheServiceComesAndGoesCloseEveryOldConnection) {
  ASSERT_EQ(ConnectOnLoop(), KERN_SUCCESS);
  ASSERT_TRUE(service_->WaitForRequestPort(kWaitMs));
  {
    std::lock_guard guard(gCycleLock);
    gGeneration = gStarted = gAnswered = 0;
  }
  ASSERT_TRUE(SetRequestHandler(UserProto::kMkdir, &HeldHandler));
  std::vector<std::shared_ptr<Service>> services{service_};
  int sent = 0;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 3; ++i, ++sent) {
      ASSERT_TRUE(service_->SendRequest(sent, Service::MakeRequest(0xDD08, 1, 1000 + sent, Bytes("/d"))));
    }
    {
      std::unique_lock guard(gCycleLock);
      ASSERT_TRUE(gCycleChanged.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return gStarted == sent; }))
          << "round " << round;
    }
    // The service goes while the three workers still hold their requests; the next one comes.
    simulator_->Unpublish(Service::kServiceName);
    auto next = std::make_shared<Service>();
    ASSERT_TRUE(simulator_->Publish(Service::kServiceName, next));
    ASSERT_TRUE(next->WaitForRequestPort(kWaitMs)) << "round " << round;
    {
      std::lock_guard guard(gCycleLock);
      ++gGeneration;
      gCycleChanged.notify_all();
    }
    service_ = next;
    services.push_back(next);
  }
  {
    std::unique_lock guard(gCycleLock);
    ASSERT_TRUE(gCycleChanged.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return gAnswered == sent; }));
  }
  std::size_t replies = 0;
  for (const auto& service : services) {
    for (const auto& reply : service->Replies()) {
      const ParsedReturn parsed = ParseCmdReturn(reply.bytes);
      EXPECT_EQ(parsed.requestId, 1000u + static_cast<std::uint32_t>(reply.token)) << "token " << reply.token;
      ++replies;
    }
  }
  EXPECT_LE(replies, static_cast<std::size_t>(sent));
  for (std::size_t i = 0; i + 1 < services.size(); ++i) {
    EXPECT_EQ(services[i]->OpenConnections(), 0u) << "service " << i << " still has a connection open";
  }
  EXPECT_EQ(service_->OpenConnections(), 1u);
}

}  // namespace

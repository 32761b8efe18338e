// The upload actor with typed events on a bus stand-in and the loopback file server, with the real
// time-outs: a stalled upload is ended at once by its bus's stop or by the actor's end, its stopped
// result is thrown either way, and the bus is let go of.

#include <gtest/gtest.h>

#include <chrono>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/LFO/Upload/LFOUploadActor.h"
#include "Tests/Source/Actors/LFO/BusStandIn.h"
#include "Tests/Source/Actors/LFO/UploadFixture.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace UploadTest;

class LFOUploadActorConcurrency : public UploadFixture, public LFOTest::BusStandIn {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    AttachBus();
    // A server that takes the connect and then says nothing, with the real time-outs: only a stop can
    // end the upload.
    Script stalled;
    stalled.fault = Script::Fault::stall;
    stalled.faultAt = Script::FaultAt::connect;
    stalled.connectionLimit = std::chrono::seconds(600);
    StartServer(stalled);
    timeout_ = LFOSessionStreamTask::kTimeout;
    auto config = record_->Configuration();
    LFOUploadActor::useConfigurationSource([config] { return config; });
    manager_ = LFOUploadManager::make(Streams());
    actor_ = LFOUploadActor::initWithContext(nullptr, manager_);
    ASSERT_NE(actor_, nullptr);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::weak_ptr<LFOUploadManager> weak = manager_;
    actor_.reset();
    manager_.reset();
    EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(20)));
    DetachBus();
    LFOUploadActor::useConfigurationSource(nullptr);
    UploadFixture::TearDown();
  }

  // Hands the actor a request for a file of the test's and waits until the server has its connect.
  void StartStalledUpload() {
    auto request = FileGetEvent(WriteFile(Content(100000)));
    ASSERT_NE(request, nullptr);
    actor_->processEvent(request, handle_, 0);
    ASSERT_TRUE(
        server_->WaitUntil([](const LfoServer::Counters& c) { return c.connects == 1; }, std::chrono::seconds(20)));
    EXPECT_GT(handle_.use_count(), 1) << "the upload holds the bus";
  }

  std::shared_ptr<LFOUploadManager> manager_;
  std::shared_ptr<LFOUploadActor> actor_;
};

// The upload ended by its bus's stop still has its result thrown, as stopped: whether a stopping bus
// takes it is the bus's to decide (a real one passes the daemon's own results on first).
TEST_F(LFOUploadActorConcurrency, AStoppingBusEndsAStalledUploadAtOnceAndStillThrowsItsResult) {
  StartStalledUpload();
  const auto started = std::chrono::steady_clock::now();
  bus_.stopping = true;
  const auto thrown = WaitForThrown(1, TestSupport::kPromptBound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
  ASSERT_EQ(thrown.size(), 1u) << "the stopped upload's result is thrown";
  const auto failed = std::dynamic_pointer_cast<QVEventLfoUploadDataFailedMacV1>(thrown[0]);
  ASSERT_NE(failed, nullptr) << thrown[0]->eventClass().name;
  EXPECT_EQ(failed->lfoUploadExtendedStatus()->value(), static_cast<std::uint16_t>(kStoppedStatus));
  EXPECT_EQ(failed->cloudRequestId(), kCloudRequestID);
  EXPECT_TRUE(BusLetGo(TestSupport::kPromptBound)) << "the bus is let go of";
  EXPECT_EQ(server_->counters().connections, 1u) << "no retry";
}

TEST_F(LFOUploadActorConcurrency, TheActorsEndEndsItsStalledUploadAndTheResultSaysSo) {
  StartStalledUpload();
  std::weak_ptr<LFOUploadManager> weak = manager_;
  const auto started = std::chrono::steady_clock::now();
  actor_.reset();
  manager_.reset();  // the upload holds the last reference now
  const auto thrown = WaitForThrown(1, TestSupport::kPromptBound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
  ASSERT_EQ(thrown.size(), 1u) << "the bus still runs: the upload's end is thrown, as stopped";
  const auto failed = std::dynamic_pointer_cast<QVEventLfoUploadDataFailedMacV1>(thrown[0]);
  ASSERT_NE(failed, nullptr) << thrown[0]->eventClass().name;
  EXPECT_EQ(failed->lfoUploadExtendedStatus()->value(), static_cast<std::uint16_t>(kStoppedStatus));
  EXPECT_EQ(failed->attemptNumber()->value(), 1);
  EXPECT_EQ(failed->cloudRequestId(), kCloudRequestID);
  EXPECT_TRUE(BusLetGo(std::chrono::seconds(10)));
  EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(10))) << "the manager went with its upload";
  EXPECT_EQ(server_->counters().connections, 1u) << "no retry";
}

}  // namespace

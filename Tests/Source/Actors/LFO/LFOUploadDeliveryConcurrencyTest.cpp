// The upload actor is a queued receiver: the bus's workers deliver upload requests to it at once. Each
// request becomes one upload of the file it names, ended by one result.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/LFO/Upload/LFOUploadActor.h"
#include "Tests/Source/Actors/LFO/BusStandIn.h"
#include "Tests/Source/Actors/LFO/UploadFixture.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

using namespace UploadTest;

class LFOUploadDeliveryConcurrency : public UploadFixture, public LFOTest::BusStandIn {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    AttachBus();
    StartServer();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    DetachBus();
    LFOUploadActor::useConfigurationSource(nullptr);
    UploadFixture::TearDown();
  }
};

TEST_F(LFOUploadDeliveryConcurrency, RequestsDeliveredTogetherAreEachUploadedOnceFromTheirFile) {
  auto config = record_->Configuration();
  LFOUploadActor::useConfigurationSource([config] { return config; });
  auto manager = LFOUploadManager::make(Streams());
  std::weak_ptr<LFOUploadManager> weak = manager;
  {
    auto actor = LFOUploadActor::initWithContext(nullptr, manager);
    ASSERT_NE(actor, nullptr);
    constexpr std::size_t kRounds = 2;
    std::map<std::string, Bytes> files;
    for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
      for (std::size_t round = 0; round < kRounds; ++round) {
        const std::string name = "upload-" + std::to_string(thread) + "-" + std::to_string(round) + ".bin";
        const Bytes content = Content(2000 + 100 * (thread * kRounds + round), static_cast<std::uint8_t>(thread));
        files[WriteFile(content, name)] = content;
      }
    }
    std::vector<std::shared_ptr<QVEventLfoUploadDataMacV1>> requests;
    for (const auto& [path, content] : files) requests.push_back(FileGetEvent(path));
    TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
      // The adapter gives each delivery a handle of its own on the delivering bus.
      actor->processEvent(requests[thread * kRounds + round], QVFEventBus::initWithBusComponent(&bus_), 0);
    });

    const auto thrown = WaitForThrown(files.size(), TestSupport::kHangBound);
    ASSERT_EQ(thrown.size(), files.size()) << "not every upload ended by the hang bound";
    std::map<std::string, int> completed;
    for (const auto& event : thrown) {
      const auto complete = std::dynamic_pointer_cast<QVEventLfoUploadDataCompleteMacV3>(event);
      ASSERT_NE(complete, nullptr) << event->eventClass().name;
      const std::string path = complete->sourceFileName().value_or("");
      ++completed[path];
      ASSERT_EQ(files.count(path), 1u) << path;
      const SHA256Hash hash = Sha(files[path]);
      EXPECT_EQ(complete->sHA256HashData(), std::vector<std::uint8_t>(hash.hash.begin(), hash.hash.end()));
    }
    for (const auto& [path, content] : files) EXPECT_EQ(completed[path], 1) << path;
  }
  manager.reset();
  EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(20)));
}

}  // namespace

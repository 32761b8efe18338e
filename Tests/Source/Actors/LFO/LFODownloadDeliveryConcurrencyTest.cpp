// The download actor is a queued receiver: the bus's workers deliver download requests to it at once.
// Each request is handed to the manager's serial queue and answered once, with the completion and the
// id its request names, for the file it names.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <map>

#include "Events/Typed/EventClasses.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/LFO/Download/LFODownloadActor.h"
#include "Tests/Source/Actors/LFO/BusStandIn.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Support/DeliverTogether.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

using namespace LFO;
namespace fs = std::filesystem;

class LFODownloadDeliveryConcurrency : public CloudTesting::CloudFixture, public LFOTest::BusStandIn {
 protected:
  void SetUp() override {
    CloudTesting::CloudFixture::SetUp();
    AttachBus();
    fs::create_directories(Platform::SystemPath("/Library/QV"));
    content_.assign(3000, 0x5A);
    digest_.resize(32);
    SHA256(content_.data(), content_.size(), digest_.data());
    LfoServer::Script script;
    script.files["/f"] = content_;
    std::string error;
    server_ = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), script, error);
    ASSERT_NE(server_, nullptr) << error;
    record_ = std::make_unique<CloudTesting::CommsRecord>(server_->port());
    manager_ = LFODownloadManager::init();
    manager_->setTaskTimeout(60);
  }
  void TearDown() override {
    server_->Stop();
    std::weak_ptr<LFODownloadManager> weak = manager_;
    manager_.reset();
    EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(20)));
    DetachBus();
    CloudTesting::CloudFixture::TearDown();
  }

  std::vector<std::uint8_t> content_;
  std::vector<std::uint8_t> digest_;
  std::unique_ptr<LfoServer::Server> server_;
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::shared_ptr<LFODownloadManager> manager_;
};

TEST_F(LFODownloadDeliveryConcurrency, RequestsDeliveredTogetherAreEachAnsweredOnceForTheirFile) {
  {
    auto actor = LFODownloadActor::initWithManager(nullptr, manager_, [this]() -> std::optional<LFOClientContext> {
      return LFOClientContext{record_->Configuration(), UuidBytes{}, Platform::SystemPath("/Library/QV")};
    });
    ASSERT_NE(actor, nullptr);
    constexpr std::size_t kRounds = 2;
    TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
      QVEventLFODownloadMacV1::Arguments arguments;
      arguments.downloadServer = "localhost";
      arguments.downloadPort = QVUInt16Number::numberWithValue(server_->port());
      arguments.downloadPath = "/f";
      arguments.targetFileName = "Qv_" + std::to_string(10 * thread + round) + ".pkgenc";
      arguments.completionEventId = QVUInt32Number::numberWithValue(QVEventPkgDownloadCompleteMacV1::kEventId);
      arguments.symmetricKey = std::vector<std::uint8_t>(32, 1);
      arguments.initializationVector = std::vector<std::uint8_t>(16, 2);
      arguments.encryptedSHA256 = digest_;
      arguments.plaintextSHA256 = digest_;
      arguments.universalFields = std::make_shared<QVUniversalFields>();
      arguments.id_ = QVUInt32Number::numberWithValue(static_cast<std::uint32_t>(1000 + 10 * thread + round));
      auto request = QVEventLFODownloadMacV1::initWithDownloadServer(arguments);
      ASSERT_NE(request, nullptr);
      // The adapter gives each delivery a handle of its own on the delivering bus.
      actor->processEvent(request, QVFEventBus::initWithBusComponent(&bus_), 0);
    });

    constexpr std::size_t kRequests = TestSupport::kDeliveringThreads * kRounds;
    const auto thrown = WaitForThrown(kRequests, TestSupport::kHangBound);
    ASSERT_EQ(thrown.size(), kRequests) << "not every request was answered by the hang bound";
    std::map<std::uint32_t, std::string> answered;
    for (const auto& event : thrown) {
      ASSERT_TRUE(event->eventClass().isSubclassOf(QVEventPkgDownloadCompleteMacV1::kClass));
      const auto& done = static_cast<const QVEventPkgDownloadCompleteMacV1&>(*event);
      EXPECT_EQ(done.status_()->value(), 0u);
      EXPECT_TRUE(answered.emplace(done.id_()->value(), done.targetFileName().value_or("")).second) << "twice";
    }
    for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
      for (std::size_t round = 0; round < kRounds; ++round) {
        const std::string name = "Qv_" + std::to_string(10 * thread + round) + ".pkgenc";
        EXPECT_EQ(answered[static_cast<std::uint32_t>(1000 + 10 * thread + round)], name);
        EXPECT_EQ(fs::file_size(Platform::SystemPath("/Library/QV/" + name)), content_.size()) << name;
      }
    }
  }
}

}  // namespace

// The upload actor on the bus of the embedded configuration "Zero", created from its class row: an
// upload request from the kernel reaches it through the bus bridge, the file goes to the loopback file
// server, and the result event goes back to the kernel the same way, as "Zero"'s routes say; a stop of
// the bus during a stalled upload ends it at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/LFO/Upload/LFOUploadActor.h"
#include "Source/Events/Values/QVUniversalFields.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"
#include "Tests/Source/Actors/LFO/UploadFixture.h"
#include "Tests/Support/HangBound.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

using BridgeTest::Bytes;
using BridgeTest::kWaitMs;
using BridgeTest::TypeOf;

class LFOUploadOnZero : public BridgeTest::BridgeCore {
 protected:
  void SetUp() override {
    realClasses_ = {ClassIds::kLfoUploadActor};
    BridgeCore::SetUp();
    std::string error;
    server_ = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), {}, error);
    ASSERT_NE(server_, nullptr) << error;
    record_ = std::make_unique<CloudTesting::CommsRecord>(server_->port());
  }
  void TearDown() override {
    LFOUploadActor::useConfigurationSource(nullptr);
    BridgeCore::TearDown();
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // The packaged upload request of the file get's form, as the kernel hands it over.
  Bytes UploadRequest(const std::string& path) {
    auto request = UploadTest::FileGetEvent(path);
    if (request == nullptr) return {};
    return QVPackagedEvent::initWithEvent(request)->data(bus_);
  }
  // Writes `content` to a file of the test's folder; its path.
  std::string WriteEvidence(const Bytes& content) {
    const std::string path = dir_ / "evidence.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }

  std::unique_ptr<LfoServer::Server> server_;
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::filesystem::path dir_ = [] {
    char pattern[] = "/tmp/lfo-zeroXXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
  }();
};

TEST_F(LFOUploadOnZero, AnUploadRequestFromTheKernelIsUploadedAndItsResultGoesBackToTheKernel) {
  auto config = record_->Configuration();
  LFOUploadActor::useConfigurationSource([config] { return config; });
  const Bytes content = UploadTest::Content(200000);
  const std::string path = WriteEvidence(content);
  StartCore();
  peer_->Collect();

  ASSERT_EQ(peer_->Inject(UploadRequest(path)), kIOReturnSuccess);
  std::shared_ptr<QVEventLfoUploadDataCompleteMacV3> complete;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (complete == nullptr && std::chrono::steady_clock::now() < deadline) {
    for (const Bytes& entry : peer_->CollectAtLeast(1, 1000)) {
      if (TypeOf(entry) == QVEventLfoUploadDataCompleteMacV3::kEventId) {
        complete = std::dynamic_pointer_cast<QVEventLfoUploadDataCompleteMacV3>(Typed(entry));
      }
    }
  }
  ASSERT_NE(complete, nullptr) << "no completion reached the kernel";
  EXPECT_EQ(complete->sourceFileName(), path);
  EXPECT_EQ(complete->attemptNumber()->value(), 1);
  EXPECT_EQ(complete->lfoUploadFlags()->value(), 8u);
  EXPECT_EQ(complete->uploadId()->value(), LfoServer::Script{}.uploadID);
  EXPECT_EQ(complete->size()->value(), content.size());
  EXPECT_EQ(complete->sHA256HashData(), UploadTest::Sha(content).data());
  EXPECT_EQ(complete->cloudRequestId(), UploadTest::kCloudRequestID);
  const auto uploads = server_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].sha256, UploadTest::Sha(content).data());
}

// The actor's own source: the process's cloud communication, a stand-in here, so there is none.
TEST_F(LFOUploadOnZero, WithoutACommunicationsConfigurationTheRequestIsOnlyLogged) {
  CloudTesting::CapturedLog log;
  StartCore();
  peer_->Collect();
  ASSERT_EQ(peer_->Inject(UploadRequest((dir_ / "never.bin").string())), kIOReturnSuccess);
  EXPECT_TRUE(log.WaitFor("Received LFO Upload Data Event"));
  StopTheBus();  // waits for every delivery under way
  EXPECT_FALSE(log.Contains("Received request:"));
  for (const Bytes& entry : peer_->Collect()) {
    const auto type = TypeOf(entry);
    EXPECT_TRUE(type != QVEventLfoUploadDataFailedMacV1::kEventId &&
                type != QVEventLfoUploadDataCompleteMacV3::kEventId &&
                type != QVEventLfoUploadDataUnneededMacV2::kEventId)
        << std::hex << type;
  }
  EXPECT_EQ(server_->counters().connections, 0u);
}

TEST_F(LFOUploadOnZero, StoppingTheBusWhileAnUploadStallsEndsTheUploadAtOnce) {
  CloudTesting::CapturedLog log;
  // The server takes the payload's first bytes and then reads no more, with the real time-outs.
  LfoServer::Script stalled;
  stalled.holdPayloadAfter = 50000;
  stalled.connectionLimit = std::chrono::seconds(600);
  server_->SetScript(stalled);
  auto config = record_->Configuration();
  LFOUploadActor::useConfigurationSource([config] { return config; });
  const Bytes content = UploadTest::Content(4 << 20);
  const std::string path = WriteEvidence(content);
  StartCore();
  peer_->Collect();
  ASSERT_EQ(peer_->Inject(UploadRequest(path)), kIOReturnSuccess);
  ASSERT_TRUE(
      server_->WaitUntil([](const LfoServer::Counters& c) { return c.holding == 1; }, std::chrono::seconds(20)));

  const auto started = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [this] { StopTheBus(); });
  // The core looks for the bus's last holder once a second.
  const bool prompt = stopping.wait_for(TestSupport::kPromptBound) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the stop waited for the upload's attempts";
  if (!prompt) server_->Stop();  // the stalled connection ends, so the attempts run out and the test ends
  stopping.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
  const auto messages = log.Messages();
  EXPECT_EQ(
      std::ranges::count_if(messages, [](const std::string& m) { return m.starts_with("LFO Upload Task failed"); }), 1)
      << "no attempt after the stop";
  EXPECT_EQ(server_->counters().connections, 1u);
}

}  // namespace

// The large-file download actor and the update actor on the bus of the embedded configuration "Zero",
// both created from their class rows, with the loopback file server behind the download: a manifest
// from the kernel becomes a download request ("Zero" routes it to the download actor), the file is
// fetched into the install directory, and its completion event reaches both the bus bridge (towards
// the kernel) and the update actor, which hands the package to the control tool. A request that comes
// before the cloud communication has a configuration gets no answer.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "Events/Typed/EventClasses.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/LFO/Download/LFODownloadManager.h"
#include "Source/Actors/LFO/Download/LFODownloadTask.h"
#include "Source/Communications/CloudCommunication/CloudCommunication.h"
#include "Source/Core/Files/QvPaths.h"
#include "Tests/Source/Actors/Bridge/BridgeCoreFixture.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Source/Engine/Update/ManifestBuilder.h"
#include "Tests/Support/HangBound.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kManifestDownloadComplete = 0x100000B8;
constexpr std::uint32_t kLfoDownloadV1 = 0x108000AD;
constexpr std::uint32_t kPkgDownloadComplete = 0x108004DF;

std::uint32_t TypeOf(const BridgeTest::Bytes& entry) {
  return entry.size() < 4 ? 0 : entry[0] | entry[1] << 8 | entry[2] << 16 | std::uint32_t{entry[3]} << 24;
}

std::string Text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DownloadOnZeroConcurrency : public BridgeTest::BridgeCore {
 protected:
  void SetUp() override {
    realClasses_ = {ClassIds::kLfoDownloadActor, ClassIds::kUpdateActor};
    BridgeCore::SetUp();
    LFO::LFODownloadManager::setDefaultTaskTimeout(5);
    content_.resize(70000);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    LfoServer::Script script;
    script.files["/pkg/42"] = content_;
    std::string error;
    server_ = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), script, error);
    ASSERT_NE(server_, nullptr) << error;
    fs::create_directories(QvBaseDirectory());
    // The control tool's stand-in records its arguments.
    const std::string tool = Platform::SystemPath("/Library/QV/morvekctl");
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << Platform::SystemPath("/calls") << "'\nexit 0\n";
    ::chmod(tool.c_str(), 0755);
  }
  void TearDown() override {
    BridgeCore::TearDown();  // the core first: a download under way holds the bus until it ends
    if (server_) server_->Stop();
    Communications::CloudCommunication::clearShared();
    LFO::LFODownloadManager::setDefaultTaskTimeout(300);
  }
  // The cloud communication the download actor asks for its configuration (not started).
  void ConfigureCloud() {
    record_ = std::make_unique<CloudTesting::CommsRecord>(server_->port());
    cloud_ = Communications::CloudCommunication::initWithContext(nullptr);
    cloud_->context()->setConfig(record_->Configuration());
  }
  void WriteManifest(const std::string& name) {
    Actors::Update::Testing::RecordSpec record;
    record.completionEventId = kPkgDownloadComplete;
    record.server = "localhost";
    record.port = server_->port();
    record.path = "/pkg/42";
    record.target = "Qv_42.pkgenc";
    std::uint8_t digest[32];
    SHA256(content_.data(), content_.size(), digest);
    record.encrypted = record.plaintext = std::string(reinterpret_cast<const char*>(digest), 32);
    const auto manifest = Actors::Update::Testing::BuildManifest(2, {record});
    std::ofstream(QvBaseDirectory() + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(manifest.data()), static_cast<std::streamsize>(manifest.size()));
  }
  // What the bridge has written towards the kernel so far, waiting (bounded) for an entry of `type`.
  std::vector<BridgeTest::Bytes> ToKernelUntil(std::uint32_t type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& entry : peer_->CollectAtLeast(1, 500)) toKernel_.push_back(std::move(entry));
      for (const auto& entry : toKernel_) {
        if (TypeOf(entry) == type) return toKernel_;
      }
    }
    return toKernel_;
  }

  BridgeTest::Bytes content_;
  std::unique_ptr<LfoServer::Server> server_;
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::shared_ptr<Communications::CloudCommunication> cloud_;
  std::vector<BridgeTest::Bytes> toKernel_;
};

TEST_F(DownloadOnZeroConcurrency, AManifestsPackageIsDownloadedAndItsCompletionReachesTheKernelAndTheUpdate) {
  ConfigureCloud();
  WriteManifest("event 1 field 15");  // the name a synthetic event of sequence 1 carries
  StartCore();
  peer_->Collect();
  ASSERT_EQ(peer_->Inject(BridgeTest::Event(kManifestDownloadComplete, 1)), kIOReturnSuccess);

  const auto entries = ToKernelUntil(kPkgDownloadComplete);
  const auto completion =
      std::find_if(entries.begin(), entries.end(), [](const auto& e) { return TypeOf(e) == kPkgDownloadComplete; });
  ASSERT_NE(completion, entries.end()) << "no completion reached the kernel";
  const auto typed = Typed(*completion);
  ASSERT_NE(typed, nullptr);
  ASSERT_TRUE(typed->eventClass().isSubclassOf(QVEventPkgDownloadCompleteMacV1::kClass));
  const auto& pkg = static_cast<const QVEventPkgDownloadCompleteMacV1&>(*typed);
  ASSERT_NE(pkg.status_(), nullptr);
  EXPECT_EQ(pkg.status_()->value(), 0u);
  EXPECT_EQ(pkg.targetFileName(), "Qv_42.pkgenc");
  ASSERT_NE(pkg.id_(), nullptr);
  EXPECT_EQ(pkg.id_()->value() & 0xFF00FFFF, 0u) << "processor 0, ordinal 0: the manifest's cookie comes back";
  EXPECT_NE(pkg.id_()->value(), 0u);

  std::vector<std::uint8_t> written(content_.size());
  std::ifstream(QvBaseDirectory() + "Qv_42.pkgenc", std::ios::binary)
      .read(reinterpret_cast<char*>(written.data()), static_cast<std::streamsize>(written.size()));
  EXPECT_EQ(written, content_);
  EXPECT_EQ(server_->counters().gets, 1u);

  // The update actor got the completion too: every file of the manifest is in, the package goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Text(Platform::SystemPath("/calls")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();  // a child process of the actor writes it
  }
  EXPECT_EQ(Text(Platform::SystemPath("/calls")), "apply-update 42\n");
  StopTheBus();
}

TEST_F(DownloadOnZeroConcurrency, ARequestBeforeTheCloudHasAConfigurationGetsNoAnswer) {
  CloudTesting::CapturedLog log;
  StartCore();
  peer_->Collect();
  ASSERT_EQ(peer_->Inject(BridgeTest::Event(kLfoDownloadV1, 1)), kIOReturnSuccess);
  ASSERT_TRUE(log.WaitFor("Received LFO Download Event: QVEventLFODownloadMacV1"));
  StopTheBus();  // every delivery under way ends first
  EXPECT_FALSE(log.Contains("Received request ")) << "the request went no further";
  EXPECT_EQ(server_->counters().connections, 0u);
  for (const auto& entry : peer_->Collect()) EXPECT_NE(TypeOf(entry) & 0xFFFF, 0x4DFu);
}

TEST_F(DownloadOnZeroConcurrency, StoppingTheBusWhileADownloadStallsEndsTheDownloadAtOnce) {
  CloudTesting::CapturedLog log;
  // The server goes silent in the middle of the file, so the attempt has its temporary by then.
  LfoServer::Script stalled;
  stalled.files["/pkg/42"] = content_;
  stalled.fault = LfoServer::Script::Fault::stallAfterBytes;
  stalled.faultAt = LfoServer::Script::FaultAt::get;
  stalled.closeAfter = 12 + 30000;
  stalled.connectionLimit = std::chrono::seconds(600);
  server_->SetScript(stalled);
  LFO::LFODownloadManager::setDefaultTaskTimeout(LFO::LFODownloadTask::kTimeout);  // the real settings
  ConfigureCloud();
  WriteManifest("event 1 field 15");
  // The download's temporaries and its target.
  const auto names = [] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(QvBaseDirectory())) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".download-") || name == "Qv_42.pkgenc") found.insert(name);
    }
    return found;
  };
  StartCore();
  peer_->Collect();
  ASSERT_EQ(peer_->Inject(BridgeTest::Event(kManifestDownloadComplete, 1)), kIOReturnSuccess);
  const auto appeared = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (names().empty() && std::chrono::steady_clock::now() < appeared) std::this_thread::yield();
  ASSERT_EQ(names().size(), 1u) << "the stalled attempt's temporary";

  const auto started = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [this] { StopTheBus(); });
  // The core looks for the bus's last holder once a second.
  const bool prompt = stopping.wait_for(TestSupport::kPromptBound) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "the stop waited for the download's attempts";
  if (!prompt) server_->Stop();  // the stalled connection ends, so the attempts run out and the test ends
  stopping.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
  const auto messages = log.Messages();
  EXPECT_EQ(
      std::ranges::count_if(messages, [](const std::string& m) { return m.starts_with("LFO Download Task failed"); }),
      1)
      << "no attempt after the stop";
  EXPECT_TRUE(log.Contains("Download complete for request=")) << "the cancelled download is still answered";
  EXPECT_EQ(server_->counters().gets, 1u);
  EXPECT_TRUE(names().empty()) << "no file and no temporary left";
  EXPECT_TRUE(Text(Platform::SystemPath("/calls")).empty());
}

}  // namespace

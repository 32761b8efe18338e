// The download actor with typed events on a bus stand-in and the loopback file server: what each
// request version is answered with (the completion class its request names, the id, the status, the
// texts, the digest and the cloud request id), the answer of a failed download, the requests that
// get no answer (no configuration yet, a completion id that names no completion class), and a stalled
// download ended by its bus's stop or by the actor's end (answered as cancelled either way).

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <thread>

#include "Events/Typed/EventClasses.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/LFO/Download/LFODownloadActor.h"
#include "Source/Actors/LFO/Download/LFODownloadTask.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Actors/LFO/BusStandIn.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Support/HangBound.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

using namespace LFO;
namespace fs = std::filesystem;

constexpr UuidBytes kCloudRequestId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class LFODownloadActorConcurrency : public CloudTesting::CloudFixture, public LFOTest::BusStandIn {
 protected:
  void SetUp() override {
    CloudTesting::CloudFixture::SetUp();
    AttachBus();
    fs::create_directories(Platform::SystemPath("/Library/QV"));
    content_.assign(5000, 0x42);
    digest_.resize(32);
    SHA256(content_.data(), content_.size(), digest_.data());
    LfoServer::Script script;
    script.files["/f"] = content_;
    script.failureCode = 7;
    script.failureText = "not here";
    std::string error;
    server_ = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), script, error);
    ASSERT_NE(server_, nullptr) << error;
    record_ = std::make_unique<CloudTesting::CommsRecord>(server_->port());
    manager_ = LFODownloadManager::init();
    manager_->setTaskTimeout(10);
    actor_ = LFODownloadActor::initWithManager(nullptr, manager_, [this]() -> std::optional<LFOClientContext> {
      if (!configured_) return std::nullopt;
      return LFOClientContext{record_->Configuration(), UuidBytes{}, Platform::SystemPath("/Library/QV")};
    });
    ASSERT_NE(actor_, nullptr);
  }
  void TearDown() override {
    server_->Stop();
    // The manager's work holds handles on the bus stand-in until it has let go of the manager.
    std::weak_ptr<LFODownloadManager> weak = manager_;
    actor_.reset();
    manager_.reset();
    EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(20)));
    DetachBus();
    CloudTesting::CloudFixture::TearDown();
  }
  std::shared_ptr<QVUniversalFields> Universal() const {
    auto universal = std::make_shared<QVUniversalFields>();
    universal->setCloudRequestId(kCloudRequestId);
    return universal;
  }
  // The fields both request versions have.
  template <class Arguments>
  Arguments Common(const std::string& path, std::uint32_t completion) const {
    Arguments arguments;
    arguments.downloadServer = "localhost";
    arguments.downloadPort = QVUInt16Number::numberWithValue(server_->port());
    arguments.downloadPath = path;
    arguments.targetFileName = "Qv_9.pkgenc";
    arguments.completionEventId = QVUInt32Number::numberWithValue(completion);
    arguments.symmetricKey = std::vector<std::uint8_t>(32, 1);
    arguments.initializationVector = std::vector<std::uint8_t>(16, 2);
    arguments.encryptedSHA256 = digest_;
    arguments.plaintextSHA256 = digest_;
    arguments.universalFields = Universal();
    return arguments;
  }
  std::shared_ptr<QVEvent> RequestV1(const std::string& path, std::uint32_t completion, std::uint32_t id) {
    auto arguments = Common<QVEventLFODownloadMacV1::Arguments>(path, completion);
    arguments.id_ = QVUInt32Number::numberWithValue(id);
    return QVEventLFODownloadMacV1::initWithDownloadServer(arguments);
  }
  std::shared_ptr<QVEvent> RequestV0(std::uint32_t completion) {
    return QVEventLFODownloadMac::initWithDownloadServer(Common<QVEventLFODownloadMac::Arguments>("/f", completion));
  }
  std::vector<std::uint8_t> content_;
  std::vector<std::uint8_t> digest_;
  // A request to "/f" whose server accepts it and then says nothing, with the real time-out: only a
  // stop can end it. Returns once the server has the request.
  void StartStalledDownload() {
    LfoServer::Script stalled;
    stalled.fault = LfoServer::Script::Fault::stall;
    stalled.faultAt = LfoServer::Script::FaultAt::get;
    stalled.connectionLimit = std::chrono::seconds(600);
    server_->QueueScripts({stalled});
    manager_->setTaskTimeout(LFODownloadTask::kTimeout);
    actor_->processEvent(RequestV1("/f", QVEventPkgDownloadCompleteMacV1::kEventId, 3), handle_, 0);
    ASSERT_TRUE(server_->WaitUntil([](const LfoServer::Counters& c) { return c.gets == 1; }, std::chrono::seconds(20)));
    EXPECT_GT(handle_.use_count(), 1) << "the download holds the bus";
  }

  // The answer of the stalled download's request, ended by a stop.
  static void ExpectAnsweredCancelled(const QVEvent& answer) {
    const auto& pkg = static_cast<const QVEventPkgDownloadCompleteMacV1&>(answer);
    EXPECT_EQ(pkg.status_()->value(),
              static_cast<std::uint32_t>(
                  LFODownloadTaskResult::init(LFODownloadError(Platform::Tls::CancelledError())).status));
    EXPECT_EQ(pkg.id_()->value(), 3u);
  }

  bool configured_ = true;
  std::unique_ptr<LfoServer::Server> server_;
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::shared_ptr<LFODownloadManager> manager_;
  std::shared_ptr<LFODownloadActor> actor_;
};

TEST_F(LFODownloadActorConcurrency, EachVersionIsAnsweredWithTheCompletionItsRequestNames) {
  actor_->processEvent(RequestV1("/f", QVEventPkgDownloadCompleteMacV1::kEventId, 0x01230004), handle_, 0);
  auto thrown = WaitForThrown(1);
  ASSERT_EQ(thrown.size(), 1u);
  ASSERT_TRUE(thrown[0]->eventClass().isSubclassOf(QVEventPkgDownloadCompleteMacV1::kClass));
  const auto& pkg = static_cast<const QVEventPkgDownloadCompleteMacV1&>(*thrown[0]);
  EXPECT_EQ(pkg.status_()->value(), 0u);
  EXPECT_EQ(pkg.targetFileName(), "Qv_9.pkgenc");
  EXPECT_EQ(pkg.id_()->value(), 0x01230004u);
  EXPECT_EQ(pkg.sHA256HashData(), digest_);
  EXPECT_EQ(pkg.cloudRequestId(), kCloudRequestId);

  // The older request has no id; its completion class here takes none either.
  fs::remove(Platform::SystemPath("/Library/QV/Qv_9.pkgenc"));
  actor_->processEvent(RequestV0(QVEventLFODownloadCompleteMac::kEventId), handle_, 0);
  thrown = WaitForThrown(2);
  ASSERT_EQ(thrown.size(), 2u);
  ASSERT_EQ(&thrown[1]->eventClass(), &QVEventLFODownloadCompleteMac::kClass);
  const auto& plain = static_cast<const QVEventLFODownloadCompleteMac&>(*thrown[1]);
  EXPECT_EQ(plain.status_()->value(), 0u);
  EXPECT_EQ(plain.cloudRequestId(), kCloudRequestId);
  EXPECT_EQ(server_->counters().gets, 2u);
}

TEST_F(LFODownloadActorConcurrency, AFailedDownloadIsAnsweredWithTheLastFailure) {
  actor_->processEvent(RequestV1("/missing", QVEventPkgDownloadCompleteMacV1::kEventId, 7), handle_, 0);
  const auto thrown = WaitForThrown(1);
  ASSERT_EQ(thrown.size(), 1u);
  const auto& pkg = static_cast<const QVEventPkgDownloadCompleteMacV1&>(*thrown[0]);
  EXPECT_EQ(pkg.status_()->value(), 0xE0020006u);
  EXPECT_EQ(pkg.errorText(), "not here");
  EXPECT_EQ(pkg.cloudErrorCode()->value(), 7u);
  EXPECT_EQ(pkg.id_()->value(), 7u);
  EXPECT_EQ(server_->counters().gets, 5u);
}

TEST_F(LFODownloadActorConcurrency, RequestsThatCannotBeAnsweredGetNothing) {
  CloudTesting::CapturedLog log;
  configured_ = false;
  actor_->processEvent(RequestV1("/f", QVEventPkgDownloadCompleteMacV1::kEventId, 1), handle_, 0);
  EXPECT_FALSE(log.Contains("Received request ")) << "dropped before the manager";
  configured_ = true;
  // A completion id whose class has no download-completion initializer.
  actor_->processEvent(RequestV1("/f", QVEventLFODownloadMacV1::kEventId, 2), handle_, 0);
  EXPECT_TRUE(log.WaitFor("No completion event of type 0x108000AD"));
  // Other events are not the actor's.
  actor_->processEvent(QVEventNetworkAwarenessRundownMacV1::initWithUniversalFields({.universalFields = nullptr}),
                       handle_, 0);
  EXPECT_TRUE(WaitForThrown(1, std::chrono::seconds(0)).empty());
  EXPECT_EQ(server_->counters().gets, 1u);
}

// The download ended by its bus's stop is still answered, as cancelled: whether a stopping bus takes the
// answer is the bus's to decide (a real one passes the daemon's own results on first).
TEST_F(LFODownloadActorConcurrency, AStoppingBusEndsAStalledDownloadAtOnceAndStillAnswersIt) {
  StartStalledDownload();
  const auto started = std::chrono::steady_clock::now();
  bus_.stopping = true;
  const auto thrown = WaitForThrown(1, TestSupport::kPromptBound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
  ASSERT_EQ(thrown.size(), 1u) << "the cancelled download is answered";
  ExpectAnsweredCancelled(*thrown[0]);
  EXPECT_TRUE(BusLetGo(TestSupport::kPromptBound)) << "the bus is let go of";
  EXPECT_EQ(server_->counters().gets, 1u) << "no retry";
  EXPECT_TRUE(fs::is_empty(Platform::SystemPath("/Library/QV")));
}

TEST_F(LFODownloadActorConcurrency, TheActorsEndEndsItsStalledDownloadOnTheManagersThread) {
  StartStalledDownload();
  std::weak_ptr<LFODownloadManager> weak = manager_;
  const auto started = std::chrono::steady_clock::now();
  actor_.reset();
  manager_.reset();  // the queue's work holds the last reference now
  const auto thrown = WaitForThrown(1, TestSupport::kPromptBound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, TestSupport::kPromptBound);
  ASSERT_EQ(thrown.size(), 1u) << "the bus still runs: the request is answered, as cancelled";
  ExpectAnsweredCancelled(*thrown[0]);
  EXPECT_TRUE(BusLetGo(std::chrono::seconds(10)));
  EXPECT_TRUE(LFOTest::GoneWithin(weak, std::chrono::seconds(10)));
  EXPECT_EQ(server_->counters().gets, 1u) << "no retry";
  EXPECT_TRUE(fs::is_empty(Platform::SystemPath("/Library/QV")));
}

}  // namespace

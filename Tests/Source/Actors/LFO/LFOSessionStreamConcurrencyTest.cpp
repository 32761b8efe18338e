// The large-file stream against the loopback file server and the kernel simulator (for the containment
// exemption): a whole put conversation, every scripted answer that goes wrong, the pins, and a payload
// that is not its announced size.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Source/Actors/LFO/Digests/ChunkedFileReader.h"
#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Session/LFOSessionDelegate.h"
#include "Source/Actors/LFO/Session/LFOSessionStreamTask.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tools/LfoServer/LfoServer.h"

namespace {

using namespace LFO;
using LfoServer::Script;

class LFOSessionStreamConcurrency : public CloudTesting::CloudFixture {
 protected:
  void StartServer(Script script = {}) {
    std::string error;
    server_ = LfoServer::Server::Start(TestCloud::Pki::FromDirectory(TlsTesting::PkiDir()), std::move(script), error);
    ASSERT_NE(server_, nullptr) << error;
    record_ = std::make_unique<CloudTesting::CommsRecord>(server_->port(), pins_);
  }
  std::shared_ptr<LFOSessionStreamTask> Stream() {
    auto stream = LFOSessionStreamTask::init(record_->Configuration());
    EXPECT_NE(stream, nullptr);
    stream->setTimeout(10);
    stream->start();
    return stream;
  }
  static std::optional<LFOSendError> Send(LFOSessionStreamTask& stream, std::shared_ptr<const CloudProtoMessage> m) {
    TlsTesting::Once<std::optional<LFOSendError>> done;
    stream.send(std::move(m), [&](std::optional<LFOSendError> error) { done.Set(std::move(error)); });
    auto result = done.Await();
    EXPECT_TRUE(result.has_value()) << "send never completed";
    return result ? std::move(*result) : std::nullopt;
  }
  static LFOReceiveResult Receive(LFOSessionStreamTask& stream) {
    TlsTesting::Once<std::shared_ptr<LFOReceiveResult>> done;
    stream.receive([&](LFOReceiveResult result) { done.Set(std::make_shared<LFOReceiveResult>(std::move(result))); });
    auto result = done.Await();
    EXPECT_TRUE(result.has_value()) << "receive never completed";
    if (!result) return std::unexpected(LFOReceiveError(Communications::StreamTaskError::failedToReadData));
    return std::move(**result);
  }
  static std::shared_ptr<const LFOPutConnect> Connect() {
    auto connect = std::make_shared<LFOPutConnect>();
    connect->agentID.fill(7);
    return connect;
  }
  // Sends `payload`, which must fail as a payload that is not its announced size.
  static void ExpectSizeMismatch(LFOSessionStreamTask& stream, LFOPutPayload payload) {
    const auto error = Send(stream, std::make_shared<LFOPutPayload>(std::move(payload)));
    ASSERT_TRUE(error.has_value());
    ASSERT_TRUE(std::holds_alternative<PieceError>(*error)) << Describe(*error);
    EXPECT_TRUE(std::holds_alternative<PayloadSizeMismatch>(std::get<PieceError>(*error)));
  }
  std::string WriteFile(std::size_t size) {
    const std::string path = dir_ / "upload.bin";
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
    SHA256(content.data(), content.size(), sha_.data());
    return path;
  }

  bool pins_ = true;
  std::unique_ptr<LfoServer::Server> server_;
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::array<std::uint8_t, 32> sha_{};
  std::filesystem::path dir_ = [] {
    char pattern[] = "/tmp/lfo-streamXXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
  }();
  void TearDown() override {
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
    CloudTesting::CloudFixture::TearDown();
  }
};

TEST_F(LFOSessionStreamConcurrency, APutConversationStreamsTheFileAndTheServerSeesItWhole) {
  StartServer();
  auto stream = Stream();
  const Platform::KernelSim::MorvekAgent::PortRule rule{true, 2, server_->port()};
  EXPECT_TRUE(stream->holdsContainmentExemption());
  EXPECT_TRUE(agent_->AllowedPorts().contains(rule));

  EXPECT_FALSE(Send(*stream, Connect()));
  EXPECT_FALSE(stream->holdsContainmentExemption()) << "dropped once the first piece was written";
  EXPECT_FALSE(agent_->AllowedPorts().contains(rule));
  auto reply = Receive(*stream);
  ASSERT_TRUE(reply.has_value()) << Describe(reply.error());
  EXPECT_NE((*reply)->As<LFOPutConnectReplyOK>(), nullptr);

  const std::size_t size = 3 * 0x10000 + 123;
  const auto reader = ChunkedFileReader::make(WriteFile(size), 0x10000);
  ASSERT_NE(reader, nullptr);
  auto request = std::make_shared<LFOPutRequest>();
  request->fileHash.hash = sha_;
  request->streamID = 5;
  request->originalSize = static_cast<std::uint32_t>(size);
  request->fileName = {'f'};
  EXPECT_FALSE(Send(*stream, request));
  auto ok = Receive(*stream);
  ASSERT_TRUE(ok.has_value()) << Describe(ok.error());
  const auto* okMessage = (*ok)->As<LFOPutResponseOK>();
  ASSERT_NE(okMessage, nullptr);
  EXPECT_EQ(okMessage->streamID, 5u);

  for (auto type : {LFOChecksumType::sha256, LFOChecksumType::crc32, LFOChecksumType::none}) {
    auto payload = LFOPutPayload::init(okMessage->uploadID, 5, 0, type, static_cast<std::uint32_t>(size),
                                       [reader] { return reader->makeSequence(); });
    ASSERT_TRUE(payload.has_value());
    EXPECT_FALSE(Send(*stream, std::make_shared<LFOPutPayload>(std::move(*payload))));
    auto response = Receive(*stream);
    ASSERT_TRUE(response.has_value()) << Describe(response.error());
    ASSERT_NE((*response)->As<LFOPutPayloadResponse>(), nullptr);
    EXPECT_EQ((*response)->As<LFOPutPayloadResponse>()->reason, 0u);
  }
  const auto uploads = server_->uploads();
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& upload : uploads) {
    EXPECT_TRUE(upload.digestMatched);
    EXPECT_EQ(upload.bytesRead, size);
    EXPECT_EQ(upload.sha256, Bytes(sha_.begin(), sha_.end()));
    EXPECT_EQ(upload.fileName, Bytes{'f'});
  }
  stream->invalidate();
}

TEST_F(LFOSessionStreamConcurrency, AnswersThatGoWrongFailTheReceive) {
  using Communications::CloudProtoError;
  using Case = LFOSessionStreamTaskError::Case;
  struct Row {
    const char* name;
    Script::Fault fault;
    std::size_t closeAfter;
    std::optional<Case> own;  // none: the exact read's unexpectedEOF
    std::int64_t length;
    std::optional<CloudProtoError> parse;
  } rows[] = {
      {"9-byte connect reply", Script::Fault::connectReply9, 0, Case::failedToParseMessagePayload, 0,
       CloudProtoError::invalidDataLength(9)},
      {"message_size 4", Script::Fault::messageSize4, 0, Case::invalidLength, -4, std::nullopt},
      {"unknown magic", Script::Fault::unknownMagic, 0, Case::failedToParseMessagePayload, 0,
       CloudProtoError::invalidMagic(0x1234)},
      {"huge size", Script::Fault::hugeSize, 0, Case::invalidLength, 0xFFFFFFFFll - 8, std::nullopt},
      {"end after 5 header bytes", Script::Fault::closeAfterBytes, 5, std::nullopt, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script;
    script.fault = row.fault;
    script.closeAfter = row.closeAfter;
    script.connectionLimit = std::chrono::seconds(5);
    StartServer(script);
    CloudTesting::CapturedLog log;
    auto stream = Stream();
    EXPECT_FALSE(Send(*stream, Connect()));
    const auto result = Receive(*stream);
    ASSERT_FALSE(result.has_value());
    if (!row.own) {
      ASSERT_TRUE(std::holds_alternative<Communications::StreamTaskError>(result.error())) << Describe(result.error());
      EXPECT_EQ(std::get<Communications::StreamTaskError>(result.error()),
                Communications::StreamTaskError::unexpectedEOF);
      EXPECT_TRUE(log.Contains("Failed to receive message header: "));
    } else {
      ASSERT_TRUE(std::holds_alternative<LFOSessionStreamTaskError>(result.error())) << Describe(result.error());
      const auto& error = std::get<LFOSessionStreamTaskError>(result.error());
      EXPECT_EQ(error.kind, *row.own);
      if (row.own == Case::invalidLength) EXPECT_EQ(error.length, row.length);
      if (row.parse) EXPECT_EQ(std::get<CloudProtoError>(error.parseError), *row.parse);
    }
    stream->invalidate();
    server_->Stop();
  }
}

TEST_F(LFOSessionStreamConcurrency, AServerWithoutAPinnedLeafGetsNoByte) {
  struct Row {
    const char* name;
    bool pins;
    TestCloud::Script::Leaf leaf;
  } rows[] = {{"the other leaf", true, TestCloud::Script::Leaf::other},
              {"no pins configured", false, TestCloud::Script::Leaf::localhost}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pins_ = row.pins;
    Script script;
    script.leaf = row.leaf;
    StartServer(script);
    CloudTesting::CapturedLog log;
    auto stream = Stream();
    EXPECT_TRUE(Send(*stream, Connect()).has_value());
    // Under TLS 1.3 the server's side of the handshake may finish before the client refuses the leaf.
    EXPECT_TRUE(
        server_->WaitUntil([](const LfoServer::Counters& c) { return c.closed == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(server_->counters().connects, 0u);
    EXPECT_TRUE(log.Contains("Valid certificate not found"));
    EXPECT_TRUE(stream->holdsContainmentExemption()) << "nothing was written";
    stream->invalidate();
    server_->Stop();
  }
}

TEST_F(LFOSessionStreamConcurrency, APayloadShorterOrLongerThanAnnouncedFailsTheSend) {
  StartServer();
  const auto reader = ChunkedFileReader::make(WriteFile(1000), 256);
  ASSERT_NE(reader, nullptr);
  for (std::uint32_t announced : {999u, 1001u}) {
    SCOPED_TRACE(announced);
    auto stream = Stream();
    auto payload =
        LFOPutPayload::init(1, 1, 0, LFOChecksumType::crc32, announced, [reader] { return reader->makeSequence(); });
    ASSERT_TRUE(payload.has_value());
    ExpectSizeMismatch(*stream, std::move(*payload));
    stream->invalidate();
  }
  EXPECT_EQ(server_->counters().payloads, 0u) << "the server never took a payload whose size lied";
}

// A server that accepts connections and then neither reads nor writes a byte.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (listener_ >= 0) close(listener_);  // connections wait in the backlog, accepted by the kernel
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// Chunks of another sequence; `after` runs once the first chunk was taken (the file changes mid-send).
class ChangedAfterFirstChunk final : public ChunkIterator {
 public:
  ChangedAfterFirstChunk(std::unique_ptr<ChunkIterator> inner, std::function<void()> after)
      : inner_(std::move(inner)), after_(std::move(after)) {}
  ChunkResult next() override {
    ChunkResult chunk = inner_->next();
    if (after_) std::exchange(after_, nullptr)();
    return chunk;
  }

 private:
  std::unique_ptr<ChunkIterator> inner_;
  std::function<void()> after_;
};

TEST_F(LFOSessionStreamConcurrency, AServerThatStallsEndsTheReceiveAndTheSendAtTheStreamsTimeout) {
  Script script;
  script.fault = Script::Fault::stall;
  script.connectionLimit = std::chrono::seconds(60);
  StartServer(script);
  auto stream = Stream();
  // The first write's time-out also bounds the connection's set-up, which a loaded machine may stretch
  // past half a second: the send that must succeed gets time to spare, the receive the short one.
  stream->setTimeout(30);
  EXPECT_FALSE(Send(*stream, Connect()));
  stream->setTimeout(0.5);
  auto started = std::chrono::steady_clock::now();
  const auto answer = Receive(*stream);
  ASSERT_FALSE(answer.has_value());
  ASSERT_TRUE(std::holds_alternative<Platform::Tls::Error>(answer.error())) << Describe(answer.error());
  EXPECT_EQ(std::get<Platform::Tls::Error>(answer.error()), Platform::Tls::TimedOutError());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  stream->invalidate();
  server_->Stop();

  // A server that never even reads: the first write (the handshake never ends) times out.
  SilentServer silent;
  record_ = std::make_unique<CloudTesting::CommsRecord>(silent.port(), pins_);
  auto stalled = Stream();
  stalled->setTimeout(0.5);
  started = std::chrono::steady_clock::now();
  const auto error = Send(*stalled, Connect());
  ASSERT_TRUE(error.has_value());
  ASSERT_TRUE(std::holds_alternative<Platform::Tls::Error>(*error)) << Describe(*error);
  EXPECT_EQ(std::get<Platform::Tls::Error>(*error), Platform::Tls::TimedOutError());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  stalled->invalidate();
}

TEST_F(LFOSessionStreamConcurrency, InvalidateEndsASendInProgressLongBeforeItsTimeout) {
  SilentServer silent;
  record_ = std::make_unique<CloudTesting::CommsRecord>(silent.port(), pins_);
  auto stream = Stream();
  stream->setTimeout(120);
  TlsTesting::Once<std::optional<LFOSendError>> done;
  stream->send(Connect(), [&](std::optional<LFOSendError> error) { done.Set(std::move(error)); });
  EXPECT_FALSE(done.Await(std::chrono::milliseconds(200)).has_value()) << "the silent server took no byte";
  stream->invalidate();
  const auto result = done.Await(std::chrono::seconds(20));
  ASSERT_TRUE(result.has_value()) << "the send was left waiting for its timeout";
  EXPECT_TRUE(result->has_value()) << "a cut send is a failure";
}

TEST_F(LFOSessionStreamConcurrency, AFileCutOrGrownWhileItIsSentFailsTheSend) {
  StartServer();
  const std::size_t size = 4 * 4096;
  struct Row {
    const char* name;
    std::size_t changedSize;
  } rows[] = {{"cut", size / 2}, {"grown", size + 1000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = WriteFile(size);
    const auto reader = ChunkedFileReader::make(path, 4096);
    ASSERT_NE(reader, nullptr);
    auto stream = Stream();
    auto payload = LFOPutPayload::init(
        1, 1, 0, LFOChecksumType::sha256, static_cast<std::uint32_t>(size),
        [reader, path, changed = row.changedSize]() -> std::unique_ptr<ChunkIterator> {
          return std::make_unique<ChangedAfterFirstChunk>(reader->makeSequence(),
                                                          [path, changed] { std::filesystem::resize_file(path, changed); });
        });
    ASSERT_TRUE(payload.has_value());
    ExpectSizeMismatch(*stream, std::move(*payload));
    stream->invalidate();
  }
  for (const auto& upload : server_->uploads()) EXPECT_FALSE(upload.digestMatched) << "no changed file went whole";
}

TEST_F(LFOSessionStreamConcurrency, TheLastReleaseOfTheStreamInItsOwnCompletionEndsCleanly) {
  StartServer();
  for (const bool onReceive : {true, false}) {
    SCOPED_TRACE(onReceive ? "receive completion" : "send completion");
    auto stream = Stream();
    if (onReceive) EXPECT_FALSE(Send(*stream, Connect()));
    std::weak_ptr<LFOSessionStreamTask> weak = stream;
    auto holder = std::make_shared<std::shared_ptr<LFOSessionStreamTask>>(std::move(stream));
    TlsTesting::Once<bool> done;
    if (onReceive) {
      (*holder)->receive([holder, &done](LFOReceiveResult result) {
        holder->reset();  // the stream's last reference goes on its session's callback queue
        done.Set(result.has_value());
      });
    } else {
      (*holder)->send(Connect(), [holder, &done](std::optional<LFOSendError> error) {
        holder->reset();  // the stream's last reference goes on its own send queue
        done.Set(!error.has_value());
      });
    }
    holder.reset();
    const auto result = done.Await();
    ASSERT_TRUE(result.has_value()) << "the completion never came";
    EXPECT_TRUE(*result);
    // The block that ran the completion may hold the stream a moment longer, on the same queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(weak.expired());
  }
}

TEST(LFOSessionDelegateTest, AnswersOnlyServerTrustWithAPinOfTheLeafsLengthAndDigest) {
  CloudTesting::CommsRecord record(8443);
  auto config = record.Configuration();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->certificates().empty());
  auto session =
      Platform::Tls::Session::sessionWithConfiguration({}, std::make_shared<Platform::Tls::SessionDelegate>());
  auto task = session->streamTaskWithHostName("localhost", 1);  // never started
  auto answer = [&](const LFOSessionDelegate& delegate, Platform::Tls::AuthenticationMethod method) {
    Platform::Tls::AuthenticationChallenge challenge;
    challenge.protectionSpace.authenticationMethod = method;
    // The verdict does not count: only the pin decides.
    challenge.protectionSpace.serverTrust = std::make_shared<const Platform::Tls::ServerTrust>(
        Platform::Tls::TrustResultType::recoverableTrustFailure,
        std::vector<std::vector<std::uint8_t>>{TlsTesting::DerOfPem(TlsTesting::PkiFile("server-localhost.pem"))}, "");
    Platform::Tls::AuthChallengeDisposition disposition{};
    const_cast<LFOSessionDelegate&>(delegate).urlSession(
        *session, *task, challenge,
        [&](Platform::Tls::AuthChallengeDisposition d, std::optional<Platform::Tls::Credential>) { disposition = d; });
    return disposition;
  };
  using Platform::Tls::AuthChallengeDisposition;
  using Platform::Tls::AuthenticationMethod;
  CloudTesting::CapturedLog log;
  EXPECT_EQ(answer(LFOSessionDelegate(config), AuthenticationMethod::serverTrust),
            AuthChallengeDisposition::useCredential);
  EXPECT_EQ(answer(LFOSessionDelegate(config), AuthenticationMethod::clientCertificate),
            AuthChallengeDisposition::cancelAuthenticationChallenge);
  EXPECT_TRUE(log.Contains("Cancelling: unsupported authenticationMethod="));

  // The configuration's one pin, with the leaf's digest but another length.
  const auto& pin = *config->certificates().front();
  auto& pins = const_cast<std::vector<std::shared_ptr<QVCommsCertificateInfo>>&>(config->certificates());
  pins = {QVCommsCertificateInfo::initWithLength(pin.length() + 1, pin.chainDepth(), pin.sha256())};
  EXPECT_EQ(answer(LFOSessionDelegate(config), AuthenticationMethod::serverTrust),
            AuthChallengeDisposition::cancelAuthenticationChallenge);
  EXPECT_TRUE(log.Contains("Cancelling: failed to get server url credential"));
  task->cancel();
  session->invalidateAndCancel();
}

}  // namespace

// The server pinning against a TLS server nobody here wrote: the command-line tool's s_server, serving
// the test PKI's leaves. The pinned leaf is accepted and the connect message's bytes arrive whole; the
// other leaf, trusted by the same authority but not pinned, is refused before any byte is written.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "Platform/Process/Process.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Session/ServerPinning.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"

namespace {

using namespace Communications;
using namespace TlsTesting;

// A free loopback port (the kernel's choice, released again for the server to take).
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// s_server for one connection, printing what it receives; its stdin is a pipe that stays open (at the
// end of its input it would hang up).
std::unique_ptr<Platform::Process::Child> StartServer(const char* leaf, std::uint16_t port) {
  const std::string pki = PkiDir();
  const std::string command = "exec openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                              " -cert " + pki + "/" + leaf + ".pem -key " + pki + "/" + leaf +
                              ".key < <(sleep 60 2>/dev/null)";
  Platform::Process::Options options;
  options.timeoutTicks = Platform::TicksFromSeconds(60);
  auto child = Platform::Process::Child::Spawn({"/bin/bash", "-c", command}, options);
  EXPECT_TRUE(child.has_value());
  return child ? std::move(*child) : nullptr;
}

CertificatePins DeployedPins() {
  const auto leaf = DerOfPem(PkiFile("server-localhost.pem"));
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(leaf.data(), leaf.size(), digest.data());
  return {QVCommsCertificateInfo::initWithLength(leaf.size(), 0, digest)};
}

// A client whose delegate answers the server-trust challenge with the pinning's verdict.
class PinningDelegate : public RecordingDelegate {
 public:
  void urlSession(Platform::Tls::Session& session, Platform::Tls::StreamTask& task,
                  const Platform::Tls::AuthenticationChallenge& c,
                  Platform::Tls::ChallengeCompletion completionHandler) override {
    accepted = PinnedServerCredential(c.protectionSpace.serverTrust, DeployedPins()).has_value();
    disposition = accepted ? Platform::Tls::AuthChallengeDisposition::useCredential
                           : Platform::Tls::AuthChallengeDisposition::cancelAuthenticationChallenge;
    RecordingDelegate::urlSession(session, task, c, std::move(completionHandler));
  }
  std::atomic<bool> accepted{false};
};

struct PinnedClient : Client {
  std::shared_ptr<PinningDelegate> pinning = std::make_shared<PinningDelegate>();
  PinnedClient() { delegate = pinning; }
};

// Connects once the server listens (it takes a moment to start): a refused connection is retried.
std::unique_ptr<PinnedClient> ConnectWhenListening(std::uint16_t port, CloudProtoConnectV2 connect,
                                                   std::optional<Platform::Tls::Error>& writeError) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto client = std::make_unique<PinnedClient>();
    client->Open("localhost", port);
    client->task->resume();
    writeError = client->Write(connect.allNetworkData());
    if (!writeError || !writeError->Is(Platform::Tls::ErrorDomain::posix, Platform::Tls::kPosixConnectionRefused)) {
      return client;
    }
    client->Close();
    usleep(100'000);
  }
  return nullptr;
}

TEST(OpensslServerConcurrency, ThePinnedLeafIsAcceptedAndTheConnectMessageArrives) {
  const std::uint16_t port = FreePort();
  auto server = StartServer("server-localhost", port);
  ASSERT_NE(server, nullptr);
  CloudProtoConnectV2 connect;
  connect.hardwareID.fill(0x11);
  connect.bootID.fill(0x22);
  connect.opaqueValue = 0x0102030405060708;
  std::optional<Platform::Tls::Error> writeError;
  auto client = ConnectWhenListening(port, connect, writeError);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(writeError.has_value()) << Platform::Tls::Describe(*writeError);
  EXPECT_TRUE(client->pinning->accepted);
  client->Close();  // the server ends after its one connection

  auto result = server->Wait();
  ASSERT_TRUE(result.has_value());
  const Bytes expected = connect.allNetworkData();
  EXPECT_EQ(Bytes(result->standardOutput.begin(), result->standardOutput.end()), expected);
}

TEST(OpensslServerConcurrency, TheOtherLeafIsRefusedBeforeAnyByteIsWritten) {
  const std::uint16_t port = FreePort();
  auto server = StartServer("server-other", port);
  ASSERT_NE(server, nullptr);
  std::optional<Platform::Tls::Error> writeError;
  auto client = ConnectWhenListening(port, CloudProtoConnectV2{}, writeError);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(writeError.has_value());
  EXPECT_TRUE(writeError->Is(Platform::Tls::ErrorDomain::url, Platform::Tls::kUrlCancelled))
      << Platform::Tls::Describe(*writeError);
  EXPECT_FALSE(client->pinning->accepted);
  client->Close();

  auto result = server->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->standardOutput.empty());
}

}  // namespace

// The cloud session against a TLS server nobody here wrote: the command-line tool's s_server, serving
// the test PKI's leaves. The pinned leaf is accepted and the connect message's bytes arrive whole (the
// server never answers, so the handshake then times out); the other leaf, trusted by the same
// authority but not pinned, is refused before any byte is written.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "Platform/Process/Process.h"
#include "Source/Communications/CloudContext/CloudContext.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Session/CloudSessionStreamTask.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Source/Morvekd/AgentInfo/AgentInfo.h"
#include "Tests/Platform/KernelClient/SimFixture.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Communications/CloudTestSupport.h"
#include "Tests/Support/HangBound.h"

namespace {

using namespace Communications;
using namespace TlsTesting;

class OpensslServerConcurrency : public CloudTesting::CloudFixture {
 protected:
  // s_server for one connection, printing what it receives; its stdin is a pipe that stays open (at the
  // end of its input it would hang up).
  std::unique_ptr<Platform::Process::Child> StartServer(const char* leaf) {
    const std::string pki = PkiDir();
    const std::string command = "exec openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port_) +
                                " -cert " + pki + "/" + leaf + ".pem -key " + pki + "/" + leaf +
                                ".key < <(sleep 60 2>/dev/null)";
    Platform::Process::Options options;
    options.timeoutTicks = Platform::TicksFromSeconds(60);
    // A bare program name is looked up in PATH, not under the test's root.
    auto child = Platform::Process::Child::Spawn({"bash", "-c", command}, options);
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : nullptr;
  }

  // Connects once the server listens (it takes a moment to start, longer on a loaded machine): a
  // refused connection is retried within the hang bound.
  std::expected<UuidBytes, CloudSessionError> ConnectWhenListening() {
    record_ = std::make_unique<CloudTesting::CommsRecord>(port_);
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangBound;
    while (std::chrono::steady_clock::now() < deadline) {
      context_ = std::make_shared<CloudContext>(CloudCommunicationStatistics::init());
      context_->setConfig(record_->Configuration());
      task_ = CloudSessionStreamTask::init(context_, events_);
      if (task_ == nullptr) break;
      // No Established comes: the reply is awaited twice this. It also bounds the set-up before the
      // connect message goes out (a second may not do on a loaded machine).
      task_->setWriteTimeout(2);
      auto connected = task_->connect();
      const auto error = task_->taskError();
      if (!error || !error->Is(Platform::Tls::ErrorDomain::posix, Platform::Tls::kPosixConnectionRefused)) {
        return connected;
      }
      task_->invalidateAndCancel();
      usleep(100'000);
    }
    ADD_FAILURE() << "s_server never listened";
    return std::unexpected(CloudSessionStreamTaskError::failedToConnect());
  }

  // Held until s_server listens on it, so that no listener of another process takes it first.
  const TlsTesting::ReservedPort reserved_;
  const std::uint16_t port_ = reserved_.port();
  std::unique_ptr<CloudTesting::CommsRecord> record_;
  std::shared_ptr<CloudContext> context_;
  std::shared_ptr<CloudSessionStreamTask> task_;
  std::shared_ptr<CloudTesting::RecordingSessionEvents> events_ =
      std::make_shared<CloudTesting::RecordingSessionEvents>();
};

TEST_F(OpensslServerConcurrency, ThePinnedLeafIsAcceptedAndTheConnectMessageArrives) {
  auto server = StartServer("server-localhost");
  ASSERT_NE(server, nullptr);
  auto connected = ConnectWhenListening();
  EXPECT_FALSE(connected.has_value()) << "s_server does not speak the protocol";
  EXPECT_EQ(events_->Connects(), 1u) << "the server was accepted";
  EXPECT_FALSE(task_->holdsContainmentExemption()) << "the connect message was written";
  task_->invalidateAndCancel();  // the server ends after its one connection

  auto result = server->Wait();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->standardOutput.size(), CloudProtoConnectV2::kSize);
  const Bytes bytes(result->standardOutput.begin(), result->standardOutput.end());
  const auto message = CloudProtoConnectV2::from(bytes);
  ASSERT_TRUE(message.has_value());
  AgentInfo& agent = AgentInfo::shared();
  EXPECT_EQ(message->hardwareID, agent.hardwareID());
  EXPECT_EQ(message->bootID, agent.bootID());
  EXPECT_EQ(message->customerID, agent.customerID());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<std::uint8_t>{0x8F, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x50}));
}

TEST_F(OpensslServerConcurrency, TheOtherLeafIsRefusedBeforeAnyByteIsWritten) {
  auto server = StartServer("server-other");
  ASSERT_NE(server, nullptr);
  auto connected = ConnectWhenListening();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(events_->Connects(), 0u);
  ASSERT_TRUE(task_->taskError().has_value());
  EXPECT_TRUE(task_->taskError()->Is(Platform::Tls::ErrorDomain::url, Platform::Tls::kUrlCancelled))
      << Platform::Tls::Describe(*task_->taskError());
  EXPECT_TRUE(task_->holdsContainmentExemption()) << "nothing was written";
  task_->invalidateAndCancel();

  auto result = server->Wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->standardOutput.empty());
}

}  // namespace

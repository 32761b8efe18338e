// The cloud session's delegate, called directly: which challenges get a credential, when the connect
// and disconnect events go out, and when the context's DNS fallback is switched.

#include <gtest/gtest.h>

#include "Source/Communications/CloudContext/CloudContext.h"
#include "Source/Communications/Session/CloudSessionDelegate.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"
#include "Tests/Source/Communications/CloudTestSupport.h"

namespace {

using namespace Communications;
using Platform::Tls::AuthChallengeDisposition;
using Platform::Tls::AuthenticationMethod;
using Platform::Tls::ErrorDomain;
using Platform::Tls::TrustResultType;

class CloudSessionDelegateTest : public testing::Test {
 protected:
  void SetUp() override {
    context_->setConfig(record_.Configuration());
    session_ = Platform::Tls::Session::sessionWithConfiguration({}, std::make_shared<Platform::Tls::SessionDelegate>());
    task_ = session_->streamTaskWithHostName("localhost", 1);  // never started
  }

  struct Answer {
    AuthChallengeDisposition disposition;
    bool credential;
  };
  Answer Challenge(AuthenticationMethod method, TrustResultType verdict, const char* leaf) {
    Platform::Tls::AuthenticationChallenge challenge;
    challenge.protectionSpace.authenticationMethod = method;
    challenge.protectionSpace.serverTrust = std::make_shared<const Platform::Tls::ServerTrust>(
        verdict, std::vector<std::vector<std::uint8_t>>{TlsTesting::DerOfPem(TlsTesting::PkiFile(leaf))}, "");
    int calls = 0;
    Answer answer{};
    delegate_->urlSession(*session_, *task_, challenge,
                          [&](AuthChallengeDisposition d, std::optional<Platform::Tls::Credential> c) {
                            ++calls;
                            answer = {d, c.has_value()};
                          });
    EXPECT_EQ(calls, 1);
    return answer;
  }
  void Complete(std::optional<Platform::Tls::Error> error) { delegate_->urlSession(*session_, *task_, error); }

  CloudTesting::CommsRecord record_{8443};
  std::shared_ptr<CloudContext> context_ = std::make_shared<CloudContext>(CloudCommunicationStatistics::init());
  std::shared_ptr<CloudTesting::RecordingSessionEvents> events_ =
      std::make_shared<CloudTesting::RecordingSessionEvents>();
  std::shared_ptr<CloudSessionDelegate> delegate_ = std::make_shared<CloudSessionDelegate>(context_, events_);
  std::shared_ptr<Platform::Tls::Session> session_;
  std::shared_ptr<Platform::Tls::StreamTask> task_;
};

TEST_F(CloudSessionDelegateTest, AnswersOnlyPinnedServerTrustWithACredential) {
  struct Row {
    const char* name;
    AuthenticationMethod method;
    TrustResultType verdict;
    const char* leaf;
    AuthChallengeDisposition disposition;
  } rows[] = {
      {"client certificate", AuthenticationMethod::clientCertificate, TrustResultType::proceed, "server-localhost.pem",
       AuthChallengeDisposition::cancelAuthenticationChallenge},
      {"recoverable failure", AuthenticationMethod::serverTrust, TrustResultType::recoverableTrustFailure,
       "server-localhost.pem", AuthChallengeDisposition::cancelAuthenticationChallenge},
      {"other leaf", AuthenticationMethod::serverTrust, TrustResultType::proceed, "server-other.pem",
       AuthChallengeDisposition::cancelAuthenticationChallenge},
      {"pinned leaf, unspecified", AuthenticationMethod::serverTrust, TrustResultType::unspecified,
       "server-localhost.pem", AuthChallengeDisposition::useCredential},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = Challenge(row.method, row.verdict, row.leaf);
    EXPECT_EQ(answer.disposition, row.disposition);
    EXPECT_EQ(answer.credential, row.disposition == AuthChallengeDisposition::useCredential);
  }
  EXPECT_EQ(events_->Connects(), 1u);
  EXPECT_TRUE(delegate_->established());
  // A second accepted challenge in the same session throws no second connect event.
  EXPECT_EQ(Challenge(AuthenticationMethod::serverTrust, TrustResultType::proceed, "server-localhost.pem").disposition,
            AuthChallengeDisposition::useCredential);
  EXPECT_EQ(events_->Connects(), 1u);
}

TEST_F(CloudSessionDelegateTest, WithoutConfigurationNoServerIsAccepted) {
  context_->setConfig(nullptr);
  EXPECT_EQ(Challenge(AuthenticationMethod::serverTrust, TrustResultType::proceed, "server-localhost.pem").disposition,
            AuthChallengeDisposition::cancelAuthenticationChallenge);
  EXPECT_EQ(events_->Connects(), 0u);
}

TEST_F(CloudSessionDelegateTest, NameResolutionFailuresTurnFallbackOnWithoutADisconnectEvent) {
  for (std::int64_t code : {Platform::Tls::kNetworkHostNotFound, Platform::Tls::kNetworkHostLookupFailed}) {
    SCOPED_TRACE(code);
    CloudTesting::CapturedLog log;
    context_->serverFallbackModeEnabled = false;
    Challenge(AuthenticationMethod::serverTrust, TrustResultType::proceed, "server-localhost.pem");
    Complete(Platform::Tls::Error{ErrorDomain::network, code, "lookup failed"});
    EXPECT_TRUE(context_->serverFallbackModeEnabled.load());
    EXPECT_EQ(events_->Disconnects(), 0);
    EXPECT_TRUE(log.Contains("DNS connection error: "));
  }
}

TEST_F(CloudSessionDelegateTest, AnErrorAfterAcceptanceThrowsOneDisconnectEvent) {
  Complete(Platform::Tls::CancelledError());  // not accepted yet: nothing to report
  EXPECT_EQ(events_->Disconnects(), 0);
  Challenge(AuthenticationMethod::serverTrust, TrustResultType::proceed, "server-localhost.pem");
  Complete(Platform::Tls::CancelledError());
  EXPECT_EQ(events_->Disconnects(), 1);
  EXPECT_FALSE(delegate_->established());
  Complete(Platform::Tls::PosixError(Platform::Tls::kPosixConnectionReset, "reset"));
  EXPECT_EQ(events_->Disconnects(), 1);
}

TEST_F(CloudSessionDelegateTest, ACleanEndTurnsFallbackOffAndReportsNothing) {
  Challenge(AuthenticationMethod::serverTrust, TrustResultType::proceed, "server-localhost.pem");
  context_->serverFallbackModeEnabled = true;
  Complete(std::nullopt);
  EXPECT_FALSE(context_->serverFallbackModeEnabled.load());
  EXPECT_EQ(events_->Disconnects(), 0);
  EXPECT_TRUE(delegate_->established());
}

}  // namespace

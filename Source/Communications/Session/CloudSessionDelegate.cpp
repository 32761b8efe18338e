#include "Source/Communications/Session/CloudSessionDelegate.h"

#include "CoreUtils/Log.h"
#include "Source/Communications/CloudContext/CloudContext.h"
#include "Source/Communications/Session/ServerPinning.h"
#include "Source/Communications/Statistics/CloudCommunicationStatistics.h"

namespace Communications {

using Platform::Tls::AuthChallengeDisposition;
using Platform::Tls::ErrorDomain;

CloudSessionDelegate::CloudSessionDelegate(std::shared_ptr<CloudContext> context,
                                           std::shared_ptr<AgentSessionEvents> events)
    : context_(std::move(context)), events_(std::move(events)) {}

void CloudSessionDelegate::urlSession(Platform::Tls::Session&, Platform::Tls::StreamTask&,
                                      const Platform::Tls::AuthenticationChallenge& challenge,
                                      Platform::Tls::ChallengeCompletion completionHandler) {
  if (challenge.protectionSpace.authenticationMethod != Platform::Tls::AuthenticationMethod::serverTrust) {
    completionHandler(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
    return;
  }
  auto credential = getServerUrlCredential(challenge.protectionSpace);
  if (!credential) {
    completionHandler(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
    return;
  }
  if (!established_) {
    throwConnectEvent();
    established_ = true;
  }
  completionHandler(AuthChallengeDisposition::useCredential, std::move(credential));
}

std::optional<Platform::Tls::Credential> CloudSessionDelegate::getServerUrlCredential(
    const Platform::Tls::ProtectionSpace& protectionSpace) const {
  const auto config = context_->config();
  if (config == nullptr) return std::nullopt;
  return PinnedServerCredential(protectionSpace.serverTrust, config->certificates());
}

void CloudSessionDelegate::urlSession(Platform::Tls::Session&, Platform::Tls::StreamTask&,
                                      const std::optional<Platform::Tls::Error>& error) {
  if (!error) {
    context_->serverFallbackModeEnabled = false;
    return;
  }
  if (error->domain == ErrorDomain::network &&
      (error->code == Platform::Tls::kNetworkHostNotFound || error->code == Platform::Tls::kNetworkHostLookupFailed)) {
    Log::error([&] { return "DNS connection error: " + error->description; });
    context_->serverFallbackModeEnabled = true;
    return;
  }
  if (established_) {
    events_->throwDisconnectEvent();
    established_ = false;
  }
}

void CloudSessionDelegate::throwConnectEvent() {
  // The statistics are read on their own queue, after the records submitted before.
  const auto& statistics = context_->statistics();
  AgentConnectFigures figures;
  if (statistics != nullptr) {
    figures.connectTime = statistics->connectTime();
    figures.previousConnectTime = statistics->previousConnectTime();
    figures.failedConnectCount = statistics->cloudConnectFailures();
  }
  events_->throwConnectEvent(figures);
}

}  // namespace Communications

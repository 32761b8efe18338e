#include "Source/Actors/LFO/Session/LFOSessionDelegate.h"

#include "CoreUtils/Log.h"
#include "Source/Communications/Session/ServerPinning.h"

namespace LFO {

using Platform::Tls::AuthChallengeDisposition;
using Platform::Tls::AuthenticationMethod;

namespace {

const char* MethodName(AuthenticationMethod method) {
  switch (method) {
    case AuthenticationMethod::serverTrust:
      return "NSURLAuthenticationMethodServerTrust";
    case AuthenticationMethod::clientCertificate:
      return "NSURLAuthenticationMethodClientCertificate";
    case AuthenticationMethod::other:
      break;
  }
  return "other";
}

}  // namespace

void LFOSessionDelegate::urlSession(Platform::Tls::Session&, Platform::Tls::StreamTask&,
                                    const Platform::Tls::AuthenticationChallenge& challenge,
                                    Platform::Tls::ChallengeCompletion completionHandler) {
  const AuthenticationMethod method = challenge.protectionSpace.authenticationMethod;
  if (method != AuthenticationMethod::serverTrust) {
    Log::error(std::string("Cancelling: unsupported authenticationMethod=") + MethodName(method));
    completionHandler(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
    return;
  }
  auto credential = getServerUrlCredential(challenge.protectionSpace);
  if (!credential) {
    Log::error("Cancelling: failed to get server url credential");
    completionHandler(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
    return;
  }
  completionHandler(AuthChallengeDisposition::useCredential, std::move(credential));
}

std::optional<Platform::Tls::Credential> LFOSessionDelegate::getServerUrlCredential(
    const Platform::Tls::ProtectionSpace& protectionSpace) const {
  const auto& trust = protectionSpace.serverTrust;
  if (trust == nullptr) {
    Log::error("Failed to obtain server trust");
    return std::nullopt;
  }
  // Only whether the evaluation could be made counts; its verdict does not.
  const auto evaluated = trust->evaluate();
  const auto leaf = evaluated ? trust->certificateAtIndex(0) : std::nullopt;
  if (!leaf) {
    Log::error("Failed to evaluate trust or get server certificate");
    return std::nullopt;
  }
  if (config_ == nullptr || !Communications::LeafMatchesPin(*leaf, config_->certificates())) {
    Log::error("Valid certificate not found");
    return std::nullopt;
  }
  return Platform::Tls::Credential::initWithTrust(trust);
}

}  // namespace LFO

#pragma once
// The TLS session delegate of a large-file stream: server-trust challenges get a credential when the
// server's leaf certificate has the DER length and SHA-256 of one of the configuration's pins (the
// pin alone decides; the chain verdict is not consulted); every other challenge is cancelled.

#include <memory>
#include <optional>

#include "Platform/Tls/Session.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

namespace LFO {

class LFOSessionDelegate final : public Platform::Tls::SessionDelegate {
 public:
  explicit LFOSessionDelegate(std::shared_ptr<const QVCommsConfiguration> config) : config_(std::move(config)) {}

  void urlSession(Platform::Tls::Session& session, Platform::Tls::StreamTask& task,
                  const Platform::Tls::AuthenticationChallenge& challenge,
                  Platform::Tls::ChallengeCompletion completionHandler) override;

  std::optional<Platform::Tls::Credential> getServerUrlCredential(
      const Platform::Tls::ProtectionSpace& protectionSpace) const;

  const std::shared_ptr<const QVCommsConfiguration>& config() const { return config_; }

 private:
  std::shared_ptr<const QVCommsConfiguration> config_;
};

}  // namespace LFO

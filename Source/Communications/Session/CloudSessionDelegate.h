#pragma once
// The TLS session delegate of one cloud connection. It accepts the server only when the chain verdict
// passes and the leaf is pinned (ServerPinning.h), reports the session on the event bus (one connect
// event when the server is first accepted, one disconnect event when an accepted session ends with an
// error), and turns the cloud context's DNS fallback on when the host name cannot be resolved (off
// again when a session ends cleanly). Every call comes on the session's serial delegate queue.

#include <memory>
#include <optional>

#include "Platform/Tls/Session.h"
#include "Source/Communications/Session/AgentSessionEvents.h"

namespace Communications {

class CloudContext;

class CloudSessionDelegate final : public Platform::Tls::SessionDelegate {
 public:
  explicit CloudSessionDelegate(std::shared_ptr<CloudContext> context,
                                std::shared_ptr<AgentSessionEvents> events = AgentSessionEvents::onEventBus());

  // Only server-trust challenges are answered with a credential; everything else is cancelled.
  void urlSession(Platform::Tls::Session& session, Platform::Tls::StreamTask& task,
                  const Platform::Tls::AuthenticationChallenge& challenge,
                  Platform::Tls::ChallengeCompletion completionHandler) override;
  void urlSession(Platform::Tls::Session& session, Platform::Tls::StreamTask& task,
                  const std::optional<Platform::Tls::Error>& error) override;

  // A credential for the server's trust when the configuration pins its leaf; none otherwise.
  std::optional<Platform::Tls::Credential> getServerUrlCredential(
      const Platform::Tls::ProtectionSpace& protectionSpace) const;

  // A connect event was thrown and no disconnect event since (delegate queue only).
  bool established() const { return established_; }

 private:
  void throwConnectEvent();

  std::shared_ptr<CloudContext> context_;
  std::shared_ptr<AgentSessionEvents> events_;
  bool established_ = false;
};

}  // namespace Communications

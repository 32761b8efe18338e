#pragma once
// What a session's delegate gets to judge a server: the chain verdict of OpenSSL's verification
// against the session's trust store (host name included), and the chain the server presented as DER,
// leaf first.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Tls/Error.h"

namespace Platform::Tls {

// Verdicts of a trust evaluation, with the values the session code compares against.
enum class TrustResultType : std::uint32_t {
  invalid = 0,
  proceed = 1,
  deny = 3,
  unspecified = 4,
  recoverableTrustFailure = 5,
  fatalTrustFailure = 6,
  otherError = 7,
};

class ServerTrust {
 public:
  ServerTrust(TrustResultType result, std::vector<std::vector<std::uint8_t>> chain, std::string detail)
      : result_(result), chain_(std::move(chain)), detail_(std::move(detail)) {}

  // The verdict; fails when the server presented no certificate to evaluate.
  std::expected<TrustResultType, Error> evaluate() const;
  std::size_t certificateCount() const { return chain_.size(); }
  // DER of the certificate at `index` (0 is the server's own leaf); none past the end.
  std::optional<std::vector<std::uint8_t>> certificateAtIndex(std::size_t index) const;
  // OpenSSL's reason when the chain did not verify.
  const std::string& detail() const { return detail_; }

 private:
  TrustResultType result_;
  std::vector<std::vector<std::uint8_t>> chain_;
  std::string detail_;
};

enum class AuthenticationMethod : std::uint8_t { serverTrust, clientCertificate, other };

struct ProtectionSpace {
  std::string host;
  std::uint16_t port = 0;
  AuthenticationMethod authenticationMethod = AuthenticationMethod::serverTrust;
  std::shared_ptr<const ServerTrust> serverTrust;  // present for serverTrust
};

struct AuthenticationChallenge {
  ProtectionSpace protectionSpace;
};

// A credential accepting a server's trust.
struct Credential {
  std::shared_ptr<const ServerTrust> trust;
  static Credential initWithTrust(std::shared_ptr<const ServerTrust> trust) { return Credential{std::move(trust)}; }
};

// Answers to a challenge, with the values of the protocol stack this layer mirrors.
enum class AuthChallengeDisposition : int {
  useCredential = 0,
  performDefaultHandling = 1,
  cancelAuthenticationChallenge = 2,
  rejectProtectionSpace = 3,
};

using ChallengeCompletion = std::function<void(AuthChallengeDisposition, std::optional<Credential>)>;

}  // namespace Platform::Tls

#include "Source/Communications/Session/ServerPinning.h"

#include <algorithm>

#include <openssl/sha.h>

namespace Communications {

using Platform::Tls::TrustResultType;

bool LeafMatchesPin(std::span<const std::uint8_t> leafDer, const CertificatePins& pins) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(leafDer.data(), leafDer.size(), digest);
  return std::any_of(pins.begin(), pins.end(), [&](const std::shared_ptr<QVCommsCertificateInfo>& pin) {
    return pin != nullptr && pin->length() == leafDer.size() && pin->sha256().size() == sizeof digest &&
           std::equal(pin->sha256().begin(), pin->sha256().end(), digest);
  });
}

std::optional<Platform::Tls::Credential> PinnedServerCredential(
    const std::shared_ptr<const Platform::Tls::ServerTrust>& trust, const CertificatePins& pins) {
  if (trust == nullptr) return std::nullopt;
  const auto verdict = trust->evaluate();
  if (!verdict || (*verdict != TrustResultType::proceed && *verdict != TrustResultType::unspecified)) {
    return std::nullopt;
  }
  const auto leaf = trust->certificateAtIndex(0);
  if (!leaf || !LeafMatchesPin(*leaf, pins)) return std::nullopt;
  return Platform::Tls::Credential::initWithTrust(trust);
}

}  // namespace Communications

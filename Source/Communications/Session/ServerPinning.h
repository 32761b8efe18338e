#pragma once
// Server pinning: a server is the sensor's cloud when the platform's chain verdict passes (proceed or
// unspecified) and its leaf certificate has the DER length and SHA-256 of one configured pin. An empty
// pin list refuses every server; the chain below the leaf is judged only by the verdict.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Tls/ServerTrust.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

namespace Communications {

using CertificatePins = std::vector<std::shared_ptr<QVCommsCertificateInfo>>;

// True when one pin has both the leaf's DER length and the SHA-256 of its DER bytes.
bool LeafMatchesPin(std::span<const std::uint8_t> leafDer, const CertificatePins& pins);

// A credential for `trust` when the verdict passes and the leaf is pinned; none otherwise.
std::optional<Platform::Tls::Credential> PinnedServerCredential(
    const std::shared_ptr<const Platform::Tls::ServerTrust>& trust, const CertificatePins& pins);

}  // namespace Communications

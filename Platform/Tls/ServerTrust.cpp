#include "Platform/Tls/ServerTrust.h"

namespace Platform::Tls {

std::expected<TrustResultType, Error> ServerTrust::evaluate() const {
  if (chain_.empty()) return std::unexpected(Error{ErrorDomain::url, kUrlServerCertificateUntrusted, "no certificate"});
  return result_;
}

std::optional<std::vector<std::uint8_t>> ServerTrust::certificateAtIndex(std::size_t index) const {
  if (index >= chain_.size()) return std::nullopt;
  return chain_[index];
}

}  // namespace Platform::Tls

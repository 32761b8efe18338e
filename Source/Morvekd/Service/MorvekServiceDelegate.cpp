#include "Source/Morvekd/Service/MorvekServiceDelegate.h"

#include "CoreUtils/Log.h"
#include "Source/Morvekd/Service/CodeSigningChecks.h"

namespace Morvekd {

std::shared_ptr<MorvekServiceDelegate> MorvekServiceDelegate::init() {
  return std::make_shared<MorvekServiceDelegate>();
}

MorvekServiceDelegate::MorvekServiceDelegate(SelfCode copySelf) : copySelf_(std::move(copySelf)) {}

bool MorvekServiceDelegate::morvekdIsSigned() const { return ownSigning() == OwnSigning::kSigned; }

MorvekServiceDelegate::OwnSigning MorvekServiceDelegate::ownSigning() const {
  using Platform::CodeSigning::errSecCSInternalError;
  auto self = copySelf_();
  if (!self) {
    Log::error("Could not retrieve SecCode for morvekd.");
    return self.error() == errSecCSInternalError ? OwnSigning::kUnknown : OwnSigning::kUnsigned;
  }
  const auto verdict = fulfills(*self, MakerSigningRequirement());
  if (verdict) return OwnSigning::kSigned;
  return verdict.error().code == errSecCSInternalError ? OwnSigning::kUnknown : OwnSigning::kUnsigned;
}

bool MorvekServiceDelegate::shouldAcceptNewConnection(Platform::Xpc::Listener&,
                                                      const std::shared_ptr<Platform::Xpc::Connection>& connection) {
  // An unsigned daemon (a development build) serves every client; a signed one only the maker's. One that
  // cannot tell right now (out of descriptors) checks the peer rather than open to everyone, and reads
  // its own code again for the next connection.
  if (ownSigning() != OwnSigning::kUnsigned && !isQuorvantine(*connection)) return false;
  connection->setExportedObject(exportedObject_);
  connection->resume();
  return true;
}

}  // namespace Morvekd

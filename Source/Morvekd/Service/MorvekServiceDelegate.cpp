#include "Source/Morvekd/Service/MorvekServiceDelegate.h"

#include "CoreUtils/Log.h"
#include "Source/Morvekd/Service/CodeSigningChecks.h"

namespace Morvekd {

std::shared_ptr<MorvekServiceDelegate> MorvekServiceDelegate::init() {
  return std::make_shared<MorvekServiceDelegate>();
}

MorvekServiceDelegate::MorvekServiceDelegate(SelfCode copySelf) : copySelf_(std::move(copySelf)) {}

bool MorvekServiceDelegate::morvekdIsSigned() const {
  auto self = copySelf_();
  if (!self) {
    Log::error("Could not retrieve SecCode for morvekd.");
    return false;
  }
  return isQuorvantine(*self);
}

bool MorvekServiceDelegate::shouldAcceptNewConnection(Platform::Xpc::Listener&,
                                                      const std::shared_ptr<Platform::Xpc::Connection>& connection) {
  // An unsigned daemon (a development build) serves every client; a signed one only the maker's.
  if (morvekdIsSigned() && !isQuorvantine(*connection)) return false;
  connection->setExportedObject(exportedObject_);
  connection->resume();
  return true;
}

}  // namespace Morvekd

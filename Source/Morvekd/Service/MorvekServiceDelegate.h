#pragma once
// The statistics service's listener delegate: accepts a connection when the daemon itself is not
// signed by the maker, or when the peer is (with the hardened runtime); every accepted connection
// exports the one MorvekService.

#include <expected>
#include <functional>
#include <memory>

#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/Xpc/Xpc.h"
#include "Source/Morvekd/Service/MorvekService.h"

namespace Morvekd {

class MorvekServiceDelegate : public Platform::Xpc::ListenerDelegate {
 public:
  using SelfCode = std::function<std::expected<Platform::CodeSigning::StaticCode, Platform::CodeSigning::OSStatus>()>;

  static std::shared_ptr<MorvekServiceDelegate> init();
  // `copySelf` stands for the daemon's own code (the running executable by default).
  explicit MorvekServiceDelegate(SelfCode copySelf = &Platform::CodeSigning::StaticCode::Self);

  const std::shared_ptr<MorvekService>& exportedObject() const { return exportedObject_; }
  // Whether the daemon's own code satisfies the maker's requirement, computed on every read.
  bool morvekdIsSigned() const;
  // The daemon's own signing as a check needs it: a failure to read its own code that a later read may
  // not meet (descriptors or memory exhausted) leaves it unknown, never unsigned.
  enum class OwnSigning { kSigned, kUnsigned, kUnknown };
  OwnSigning ownSigning() const;
  bool shouldAcceptNewConnection(Platform::Xpc::Listener& listener,
                                 const std::shared_ptr<Platform::Xpc::Connection>& connection) override;

 private:
  SelfCode copySelf_;
  std::shared_ptr<MorvekService> exportedObject_ = std::make_shared<MorvekService>();
};

}  // namespace Morvekd

#include "Source/Morvekd/Service/CodeSigningChecks.h"

#include "CoreUtils/Log.h"

namespace Morvekd {

using Platform::CodeSigning::StaticCode;

std::string MakerSigningRequirement() {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(kMakerTeamIdentifier) + "\"";
}

NSError FlagsNotFoundError() {
  NSError error{"morvekd.SecCodeRef.Error", 0, {}};
  error.userInfo[NSLocalizedDescriptionKey] =
      "The operation couldn\u2019t be completed. (morvekd.SecCodeRef.Error error 0.)";
  return error;
}

std::expected<bool, NSError> fulfills(const StaticCode& code, std::string_view requirement) {
  auto parsed = Platform::CodeSigning::Requirement::FromString(requirement);
  if (!parsed) return std::unexpected(NSError::status(parsed.error()));
  const Platform::CodeSigning::OSStatus status = code.CheckValidity(*parsed);
  if (status != Platform::CodeSigning::errSecSuccess) return std::unexpected(NSError::status(status));
  return true;
}

bool isQuorvantine(const StaticCode& code) { return fulfills(code, MakerSigningRequirement()).has_value(); }

std::expected<std::uint32_t, NSError> flags(const StaticCode& code) {
  const std::optional<std::uint32_t> value = code.Flags();
  if (!value) return std::unexpected(FlagsNotFoundError());
  return *value;
}

std::expected<StaticCode, NSError> codeSigningInfo(const Platform::Xpc::AuditToken& token) {
  auto code = StaticCode::ForProcess(token.pid, token.process);
  if (!code) return std::unexpected(NSError::status(code.error()));
  return std::move(*code);
}

bool isQuorvantine(const Platform::Xpc::Connection& connection) {
  // A check the service abandoned (it is stopping) fails by giving up, or because its peer, cut off, is
  // gone: that says nothing about the peer's code, so the refusal is not reported as a verdict.
  const auto refuse = [&](const std::string& message) {
    if (!connection.abandoned()) Log::error(message);
    return false;
  };
  auto code = codeSigningInfo(connection.auditToken());
  if (code) code->abandonWhen(connection.abandonment());  // a stop does not wait for the check
  std::expected<std::uint32_t, NSError> codeFlags =
      code ? flags(*code) : std::expected<std::uint32_t, NSError>(std::unexpected(code.error()));
  if (!codeFlags) {
    return refuse("XPC client's code signing could not be verified. (" + codeFlags.error().localizedDescription());
  }
  if ((*codeFlags & Platform::CodeSigning::kSecCodeSignatureRuntime) == 0) {
    return refuse("The XPC client binary was not code signed with the runtime flag enabled.");
  }
  if (isQuorvantine(*code)) return true;
  return refuse("The XPC client binary was not signed by Quorvantine.");
}

}  // namespace Morvekd

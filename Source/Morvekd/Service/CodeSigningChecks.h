#pragma once
// The code-signing checks of the statistics service: whether a code satisfies the maker's signing
// requirement, its signature flags, and the code of a connection's peer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/Xpc/Xpc.h"
#include "Source/utils/NSError.h"

namespace Morvekd {

inline constexpr std::string_view kMakerTeamIdentifier = "Q7V2M9K4R8";

// "anchor apple generic and certificate leaf[subject.OU] = "Q7V2M9K4R8"".
std::string MakerSigningRequirement();

// The error of the signing helpers when the signing information has no usable flags entry.
NSError FlagsNotFoundError();

// True when `code` satisfies `requirement`; the status as an NSError (NSOSStatusErrorDomain) otherwise.
std::expected<bool, NSError> fulfills(const Platform::CodeSigning::StaticCode& code, std::string_view requirement);
// The code satisfies the maker's signing requirement.
bool isQuorvantine(const Platform::CodeSigning::StaticCode& code);
// The code's signature flags; FlagsNotFoundError when it has none.
std::expected<std::uint32_t, NSError> flags(const Platform::CodeSigning::StaticCode& code);
// The code of the process that `token` names, as long as it still runs the program it ran when the
// token was taken.
std::expected<Platform::CodeSigning::StaticCode, NSError> codeSigningInfo(const Platform::Xpc::AuditToken& token);
// The peer satisfies the maker's signing requirement and has the hardened-runtime flag; each refusal
// logs its reason, except a check that the service abandoned (it is stopping).
bool isQuorvantine(const Platform::Xpc::Connection& connection);

}  // namespace Morvekd

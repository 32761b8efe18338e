#pragma once
// The host look-ups behind an identity: the membership stand-in's UUID and SID, the user and group
// names from the password and group databases, and the host name. Each answers the value or an error:
// POSIX-domain errors carry the failing call's code; a missing database entry is Identity's notFound.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>

#include "Platform/Membership/Membership.h"
#include "Source/utils/NSError.h"

namespace IdentityLookups {

inline constexpr const char* kIdentityErrorDomain = "UserIdentity.Identity.Error";
inline constexpr std::int64_t kNotFound = 0;
inline NSError NotFound() {
  return NSError{kIdentityErrorDomain, kNotFound, {{NSLocalizedDescriptionKey, "No database entry for the id"}}};
}

// A database call's buffer is never grown past this; a larger entry fails with ERANGE.
inline constexpr std::size_t kLargestBuffer = 1u << 20;

std::expected<Platform::Membership::Uuid, NSError> getUUID(uid_t uid);
std::expected<Platform::Membership::Uuid, NSError> getGroupUUID(gid_t gid);
std::expected<Platform::Membership::nt_sid_t, NSError> getSID(const Platform::Membership::Uuid& uuid);
// The names, with a first buffer of `firstBufferSize` bytes (0: the size sysconf gives), doubled while
// the call answers ERANGE.
std::expected<std::string, NSError> getUsername(uid_t uid, std::size_t firstBufferSize = 0);
std::expected<std::string, NSError> getGroupname(gid_t gid, std::size_t firstBufferSize = 0);
std::expected<std::string, NSError> getHostname();

}  // namespace IdentityLookups

#include "Source/Actors/UserIdentity/IdentityLookups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace IdentityLookups {
namespace {

// The size sysconf gives for `name`; its fallback when the limit is indeterminate (-1 without errno);
// a POSIX error when sysconf fails.
std::expected<std::size_t, NSError> BufferSize(int name, std::size_t fallback) {
  errno = 0;
  const long size = ::sysconf(name);
  if (size > 0) return static_cast<std::size_t>(size);
  if (size == -1 && errno != 0) return std::unexpected(NSError::posix(errno));
  return fallback;
}

// Runs one reentrant database call (`call(buffer, size, &found)` answering 0 or an errno value) with a
// growing buffer; the name it found, notFound, or the call's error.
template <class Call>
std::expected<std::string, NSError> LookUpName(int sizeName, std::size_t firstBufferSize, Call&& call) {
  std::size_t size = firstBufferSize;
  if (size == 0) {
    auto sized = BufferSize(sizeName, 1024);
    if (!sized) return std::unexpected(sized.error());
    size = *sized;
  }
  for (;;) {
    std::vector<char> buffer(size);
    const char* name = nullptr;
    bool found = false;
    const int result = call(buffer.data(), buffer.size(), &found, &name);
    if (result == ERANGE && size < kLargestBuffer) {
      size = std::min(size * 2, kLargestBuffer);
      continue;
    }
    // Some name services answer "no such entry" as an error instead of an empty result.
    if (result == ENOENT || (result == 0 && !found)) return std::unexpected(NotFound());
    if (result != 0) return std::unexpected(NSError::posix(result));
    return std::string(name != nullptr ? name : "");
  }
}

}  // namespace

std::expected<Platform::Membership::Uuid, NSError> getUUID(uid_t uid) {
  Platform::Membership::Uuid uuid{};
  if (const int result = Platform::Membership::mbr_uid_to_uuid(uid, uuid); result != 0) {
    return std::unexpected(NSError::posix(result));
  }
  return uuid;
}

std::expected<Platform::Membership::Uuid, NSError> getGroupUUID(gid_t gid) {
  Platform::Membership::Uuid uuid{};
  if (const int result = Platform::Membership::mbr_gid_to_uuid(gid, uuid); result != 0) {
    return std::unexpected(NSError::posix(result));
  }
  return uuid;
}

std::expected<Platform::Membership::nt_sid_t, NSError> getSID(const Platform::Membership::Uuid& uuid) {
  Platform::Membership::nt_sid_t sid{};
  if (const int result = Platform::Membership::mbr_uuid_to_sid(uuid, sid); result != 0) {
    return std::unexpected(NSError::posix(result));
  }
  return sid;
}

std::expected<std::string, NSError> getUsername(uid_t uid, std::size_t firstBufferSize) {
  return LookUpName(_SC_GETPW_R_SIZE_MAX, firstBufferSize,
                    [uid](char* buffer, std::size_t size, bool* found, const char** name) {
                      passwd entry{};
                      passwd* result = nullptr;
                      const int status = ::getpwuid_r(uid, &entry, buffer, size, &result);
                      *found = result != nullptr;
                      if (result != nullptr) *name = result->pw_name;
                      return status;
                    });
}

std::expected<std::string, NSError> getGroupname(gid_t gid, std::size_t firstBufferSize) {
  return LookUpName(_SC_GETGR_R_SIZE_MAX, firstBufferSize,
                    [gid](char* buffer, std::size_t size, bool* found, const char** name) {
                      group entry{};
                      group* result = nullptr;
                      const int status = ::getgrgid_r(gid, &entry, buffer, size, &result);
                      *found = result != nullptr;
                      if (result != nullptr) *name = result->gr_name;
                      return status;
                    });
}

std::expected<std::string, NSError> getHostname() {
  auto size = BufferSize(_SC_HOST_NAME_MAX, 255);
  if (!size) return std::unexpected(size.error());
  // One byte more than the longest name, so the longest name keeps its terminator.
  std::vector<char> buffer(*size + 1, '\0');
  if (::gethostname(buffer.data(), buffer.size()) != 0) return std::unexpected(NSError::posix(errno));
  buffer.back() = '\0';
  return std::string(buffer.data());
}

}  // namespace IdentityLookups

#pragma once
// The identity of a user or group id of the host in the form the UserIdentity and GroupIdentity events
// carry: the directory UUID, the SID derived from it, the account name and the host name at the time of
// the look-up. All five are looked up at once; a failing look-up gives no identity.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "NtCompat/Guid.h"
#include "Platform/Membership/Membership.h"
#include "Source/Events/Typed/QVEvent.h"
#include "Source/utils/NSError.h"

namespace UuidExtensions {
// The UUID of the first 16 bytes of `data` (missing bytes are zero).
UuidBytes fromData(const std::uint8_t* data, std::size_t size);
// djb2 over the 16 bytes in order: 5381, then h = h * 33 + byte, wrapping at 64 bits.
std::uint64_t authenticationID(const UuidBytes& uuid);
// Upper-case hexadecimal with hyphens (8-4-4-4-12).
std::string uuidString(const UuidBytes& uuid);
}  // namespace UuidExtensions

// Two SIDs are equal when kind, count, the six authority bytes and all 16 sub-authority slots are.
bool operator==(const Platform::Membership::nt_sid_t& a, const Platform::Membership::nt_sid_t& b);

class Identity {
 public:
  Identity(std::uint32_t id, UuidBytes uuid, Platform::Membership::nt_sid_t sid, std::string name, std::string hostname)
      : id_(id), uuid_(uuid), sid_(sid), name_(std::move(name)), hostname_(std::move(hostname)) {}
  virtual ~Identity() = default;

  std::uint32_t id() const { return id_; }
  const UuidBytes& uuid() const { return uuid_; }
  const Platform::Membership::nt_sid_t& sid() const { return sid_; }
  const std::string& name() const { return name_; }
  const std::string& hostname() const { return hostname_; }
  // "name@host".
  std::string principal() const { return name_ + "@" + hostname_; }

  bool operator==(const Identity& other) const {
    return id_ == other.id_ && uuid_ == other.uuid_ && sid_ == other.sid_ && name_ == other.name_ &&
           hostname_ == other.hostname_;
  }

  // The typed event of the identity's kind.
  virtual std::shared_ptr<QVEvent> toEvent() const = 0;

 private:
  std::uint32_t id_;
  UuidBytes uuid_;
  Platform::Membership::nt_sid_t sid_;
  std::string name_;
  std::string hostname_;
};

class UserIdentity : public Identity {
 public:
  using Identity::Identity;
  static std::expected<UserIdentity, NSError> from(uid_t uid);
  // QVEventUserIdentityMacV2; null when it cannot be built.
  std::shared_ptr<QVEvent> toEvent() const override;
};

class GroupIdentity : public Identity {
 public:
  using Identity::Identity;
  static std::expected<GroupIdentity, NSError> from(gid_t gid);
  // QVEventGroupIdentityMacV2; null when it cannot be built.
  std::shared_ptr<QVEvent> toEvent() const override;
};

#include "Source/Actors/UserIdentity/Identity.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/UserIdentity/IdentityLookups.h"
#include "Source/utils/Data.h"

namespace UuidExtensions {

UuidBytes fromData(const std::uint8_t* data, std::size_t size) {
  UuidBytes uuid{};
  if (data != nullptr) std::copy_n(data, std::min(size, uuid.size()), uuid.begin());
  return uuid;
}

std::uint64_t authenticationID(const UuidBytes& uuid) {
  std::uint64_t hash = 5381;
  for (std::uint8_t byte : uuid) hash = hash * 33 + byte;
  return hash;
}

std::string uuidString(const UuidBytes& uuid) {
  const std::span<const std::uint8_t> bytes(uuid);
  return Data::hexString(bytes.subspan(0, 4)) + "-" + Data::hexString(bytes.subspan(4, 2)) + "-" +
         Data::hexString(bytes.subspan(6, 2)) + "-" + Data::hexString(bytes.subspan(8, 2)) + "-" +
         Data::hexString(bytes.subspan(10, 6));
}

}  // namespace UuidExtensions

bool operator==(const Platform::Membership::nt_sid_t& a, const Platform::Membership::nt_sid_t& b) {
  return a.sid_kind == b.sid_kind && a.sid_authcount == b.sid_authcount &&
         std::equal(std::begin(a.sid_authority), std::end(a.sid_authority), std::begin(b.sid_authority)) &&
         std::equal(std::begin(a.sid_authorities), std::end(a.sid_authorities), std::begin(b.sid_authorities));
}

namespace {

template <class Made, class Id, class UuidOf, class NameOf>
std::expected<Made, NSError> Look(Id id, UuidOf&& uuidOf, NameOf&& nameOf) {
  auto uuid = uuidOf(id);
  if (!uuid) return std::unexpected(uuid.error());
  auto sid = IdentityLookups::getSID(*uuid);
  if (!sid) return std::unexpected(sid.error());
  auto name = nameOf(id);
  if (!name) return std::unexpected(name.error());
  auto hostname = IdentityLookups::getHostname();
  if (!hostname) return std::unexpected(hostname.error());
  return Made(static_cast<std::uint32_t>(id), UuidExtensions::fromData(uuid->data(), uuid->size()), *sid,
              std::move(*name), std::move(*hostname));
}

std::vector<std::uint8_t> SidBytes(const Platform::Membership::nt_sid_t& sid) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sid);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof sid);
}

}  // namespace

std::expected<UserIdentity, NSError> UserIdentity::from(uid_t uid) {
  return Look<UserIdentity>(
      uid, [](uid_t u) { return IdentityLookups::getUUID(u); },
      [](uid_t u) { return IdentityLookups::getUsername(u); });
}

std::expected<GroupIdentity, NSError> GroupIdentity::from(gid_t gid) {
  return Look<GroupIdentity>(
      gid, [](gid_t g) { return IdentityLookups::getGroupUUID(g); },
      [](gid_t g) { return IdentityLookups::getGroupname(g); });
}

// The arguments both identity events share; the caller sets the id.
template <class Arguments>
Arguments IdentityArguments(const Identity& identity) {
  Arguments arguments{};
  arguments.authenticationId = QVUInt64Number::numberWithValue(UuidExtensions::authenticationID(identity.uuid()));
  arguments.userSid = SidBytes(identity.sid());
  arguments.userPrincipal = identity.principal();
  arguments.authenticationUuid = identity.uuid();
  arguments.authenticationUuidAsString = UuidExtensions::uuidString(identity.uuid());
  arguments.universalFields = nullptr;
  return arguments;
}

std::shared_ptr<QVEvent> UserIdentity::toEvent() const {
  auto arguments = IdentityArguments<QVEventUserIdentityMacV2::Arguments>(*this);
  arguments.uID = QVUInt32Number::numberWithValue(id());
  return QVEventUserIdentityMacV2::initWithUID(arguments);
}

std::shared_ptr<QVEvent> GroupIdentity::toEvent() const {
  auto arguments = IdentityArguments<QVEventGroupIdentityMacV2::Arguments>(*this);
  arguments.gID = QVUInt32Number::numberWithValue(id());
  return QVEventGroupIdentityMacV2::initWithGID(arguments);
}

#include "Source/Actors/UserIdentity/Identity.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/UserIdentity/IdentityLookups.h"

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
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[uuid[i] >> 4]);
    text.push_back(kDigits[uuid[i] & 0xF]);
  }
  return text;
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

std::shared_ptr<QVEvent> UserIdentity::toEvent() const {
  return QVEventUserIdentityMacV2::initWithUID({
      .uID = QVUInt32Number::numberWithValue(id()),
      .authenticationId = QVUInt64Number::numberWithValue(UuidExtensions::authenticationID(uuid())),
      .userSid = SidBytes(sid()),
      .userPrincipal = principal(),
      .authenticationUuid = uuid(),
      .authenticationUuidAsString = UuidExtensions::uuidString(uuid()),
      .universalFields = nullptr,
  });
}

std::shared_ptr<QVEvent> GroupIdentity::toEvent() const {
  return QVEventGroupIdentityMacV2::initWithGID({
      .gID = QVUInt32Number::numberWithValue(id()),
      .authenticationId = QVUInt64Number::numberWithValue(UuidExtensions::authenticationID(uuid())),
      .userSid = SidBytes(sid()),
      .userPrincipal = principal(),
      .authenticationUuid = uuid(),
      .authenticationUuidAsString = UuidExtensions::uuidString(uuid()),
      .universalFields = nullptr,
  });
}

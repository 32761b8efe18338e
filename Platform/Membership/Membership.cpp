#include "Platform/Membership/Membership.h"

#include <algorithm>

namespace Platform::Membership {
namespace {

Uuid Make(const std::array<std::uint8_t, 12>& prefix, std::uint32_t id) {
  Uuid uuid{};
  std::copy(prefix.begin(), prefix.end(), uuid.begin());
  for (int i = 0; i < 4; ++i) uuid[12 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  return uuid;
}

std::uint32_t BigEndianWord(const Uuid& uuid, std::size_t offset) {
  return std::uint32_t{uuid[offset]} << 24 | std::uint32_t{uuid[offset + 1]} << 16 |
         std::uint32_t{uuid[offset + 2]} << 8 | uuid[offset + 3];
}

}  // namespace

int mbr_uid_to_uuid(uid_t uid, Uuid& uuid) {
  uuid = Make(kUserUuidPrefix, static_cast<std::uint32_t>(uid));
  return 0;
}

int mbr_gid_to_uuid(gid_t gid, Uuid& uuid) {
  uuid = Make(kGroupUuidPrefix, static_cast<std::uint32_t>(gid));
  return 0;
}

int mbr_uuid_to_sid(const Uuid& uuid, nt_sid_t& sid) {
  sid = nt_sid_t{};
  sid.sid_kind = 1;
  sid.sid_authcount = 5;
  sid.sid_authority[5] = 5;  // the NT authority
  sid.sid_authorities[0] = 21;
  for (std::size_t i = 0; i < 4; ++i) sid.sid_authorities[1 + i] = BigEndianWord(uuid, 4 * i);
  return 0;
}

}  // namespace Platform::Membership

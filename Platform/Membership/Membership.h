#pragma once
// Stands in for the platform's membership calls: the directory UUID of a user or group id, and the
// NT-style security identifier (SID) of such a UUID. Linux has no directory UUIDs or SIDs, so both
// follow a fixed rule (README.md) that gives every id its own UUID and every UUID its own SID, the same
// on every host and at every call. Stateless; any thread.

#include <sys/types.h>

#include <array>
#include <cstdint>

namespace Platform::Membership {

using Uuid = std::array<std::uint8_t, 16>;

// The platform's SID record (72 bytes): revision, number of sub-authorities in use, the identifier
// authority, and room for 16 sub-authorities (those beyond the count are zero as made here).
struct nt_sid_t {
  std::uint8_t sid_kind;
  std::uint8_t sid_authcount;
  std::uint8_t sid_authority[6];
  std::uint32_t sid_authorities[16];
};
static_assert(sizeof(nt_sid_t) == 72);

// The fixed first 12 bytes of the UUIDs of user and of group ids; the last four hold the id, big-endian.
inline constexpr std::array<std::uint8_t, 12> kUserUuidPrefix{0xFF, 0xFF, 0xEE, 0xEE, 0xDD, 0xDD,
                                                              0xCC, 0xCC, 0xBB, 0xBB, 0xAA, 0xAA};
inline constexpr std::array<std::uint8_t, 12> kGroupUuidPrefix{0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF,
                                                               0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF};

// 0 and the UUID of the id (the calls' convention: 0 or an errno value).
int mbr_uid_to_uuid(uid_t uid, Uuid& uuid);
int mbr_gid_to_uuid(gid_t gid, Uuid& uuid);
// 0 and the SID of the UUID.
int mbr_uuid_to_sid(const Uuid& uuid, nt_sid_t& sid);

}  // namespace Platform::Membership

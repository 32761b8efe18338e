// The fixed rule behind the membership stand-in.

#include "Platform/Membership/Membership.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace Platform::Membership;

TEST(Membership, UserAndGroupIdsHaveTheirDocumentedUuids) {
  Uuid uuid{};
  ASSERT_EQ(mbr_uid_to_uuid(501, uuid), 0);
  EXPECT_EQ(uuid, (Uuid{0xFF, 0xFF, 0xEE, 0xEE, 0xDD, 0xDD, 0xCC, 0xCC, 0xBB, 0xBB, 0xAA, 0xAA, 0, 0, 0x01, 0xF5}));
  ASSERT_EQ(mbr_gid_to_uuid(0xFFFFFFFEu, uuid), 0);
  EXPECT_EQ(uuid,
            (Uuid{0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(Membership, TheSidCarriesTheUuidAfterTheDomainPrefix) {
  Uuid uuid{};
  ASSERT_EQ(mbr_uid_to_uuid(65534, uuid), 0);
  nt_sid_t sid{};
  std::memset(&sid, 0x5A, sizeof sid);  // every byte is written, slots beyond the count too
  ASSERT_EQ(mbr_uuid_to_sid(uuid, sid), 0);
  EXPECT_EQ(sid.sid_kind, 1);
  EXPECT_EQ(sid.sid_authcount, 5);
  const std::uint8_t authority[6] = {0, 0, 0, 0, 0, 5};
  EXPECT_EQ(std::memcmp(sid.sid_authority, authority, 6), 0);
  const std::uint32_t expected[16] = {21, 0xFFFFEEEE, 0xDDDDCCCC, 0xBBBBAAAA, 65534};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sid.sid_authorities[i], expected[i]) << i;
}

TEST(Membership, NoTwoIdsShareAUuidOrASid) {
  std::set<Uuid> uuids;
  std::set<std::vector<std::uint8_t>> sids;
  for (std::uint32_t id : {0u, 1u, 501u, 65534u, 0xFFFFFFFFu}) {
    Uuid user{}, group{};
    ASSERT_EQ(mbr_uid_to_uuid(id, user), 0);
    ASSERT_EQ(mbr_gid_to_uuid(id, group), 0);
    for (const Uuid& uuid : {user, group}) {
      EXPECT_TRUE(uuids.insert(uuid).second);
      nt_sid_t sid{};
      ASSERT_EQ(mbr_uuid_to_sid(uuid, sid), 0);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sid);
      EXPECT_TRUE(sids.emplace(bytes, bytes + sizeof sid).second);
    }
  }
}

}  // namespace

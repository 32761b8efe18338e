// User and group identities: the look-ups against this host's own databases, the values the events
// carry, and equality.

#include "Source/Actors/UserIdentity/Identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/UserIdentity/IdentityLookups.h"
#include "Tests/Source/Events/Typed/TypedFixture.h"

namespace {

// The fields of the database line `getent` prints for `key`, or nothing when it knows no such entry.
std::vector<std::string> Getent(const std::string& database, const std::string& key) {
  std::string command = "getent " + database + " " + key;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[4096] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  if (!got) return {};
  std::vector<std::string> fields;
  std::stringstream stream(std::string(line, std::strcspn(line, "\n")));
  for (std::string field; std::getline(stream, field, ':');) fields.push_back(field);
  return fields;
}

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(Identity, UsersAndGroupsAgreeWithTheHostsDatabases) {
  for (const char* user : {"root", "nobody"}) {
    const auto entry = Getent("passwd", user);
    ASSERT_GE(entry.size(), 4u) << user;
    const uid_t uid = static_cast<uid_t>(std::stoul(entry[2]));
    auto identity = UserIdentity::from(uid);
    ASSERT_TRUE(identity.has_value()) << identity.error().description();
    EXPECT_EQ(identity->id(), uid);
    EXPECT_EQ(identity->name(), user);
    EXPECT_EQ(identity->principal(), std::string(user) + "@" + HostName());
    Platform::Membership::Uuid uuid{};
    Platform::Membership::mbr_uid_to_uuid(uid, uuid);
    EXPECT_EQ(identity->uuid(), uuid);

    // The user's primary group, by id.
    const auto group = Getent("group", entry[3]);
    ASSERT_GE(group.size(), 3u) << entry[3];
    auto groupIdentity = GroupIdentity::from(static_cast<gid_t>(std::stoul(entry[3])));
    ASSERT_TRUE(groupIdentity.has_value()) << groupIdentity.error().description();
    EXPECT_EQ(groupIdentity->name(), group[0]);
    EXPECT_NE(groupIdentity->uuid(), identity->uuid()) << "a user and a group of one id differ";
  }
}

TEST(Identity, AnIdWithoutADatabaseEntryIsNotFound) {
  constexpr std::uint32_t kUnused = 3999999999u;
  ASSERT_TRUE(Getent("passwd", std::to_string(kUnused)).empty());
  ASSERT_TRUE(Getent("group", std::to_string(kUnused)).empty());
  // The membership look-ups succeed for it; the name does not.
  ASSERT_TRUE(IdentityLookups::getUUID(kUnused).has_value());
  const auto user = UserIdentity::from(kUnused);
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error(), IdentityLookups::NotFound());
  const auto group = GroupIdentity::from(kUnused);
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error(), IdentityLookups::NotFound());
}

TEST(Identity, ANameLongerThanTheFirstBufferIsReadWithALargerOne) {
  for (std::size_t first : {1u, 3u, 1024u}) {
    EXPECT_EQ(IdentityLookups::getGroupname(0, first), "root") << first;
    EXPECT_EQ(IdentityLookups::getUsername(0, first), "root") << first;
  }
}

TEST(Identity, TheAuthenticationIdIsDjb2OfTheUuid) {
  std::uint64_t expected = 5381;
  for (int i = 0; i < 16; ++i) expected *= 33;  // 5381 x 33^16, wrapping at 64 bits
  EXPECT_EQ(UuidExtensions::authenticationID(UuidBytes{}), expected);
  EXPECT_EQ(expected, 0x22491152BDCB7F05u) << "5381 x 33^16 mod 2^64";
  // Order matters: h = h x 33 + byte from the first byte on.
  UuidBytes last{};
  last[15] = 1;
  EXPECT_EQ(UuidExtensions::authenticationID(last), expected + 1);
  UuidBytes first{};
  first[0] = 1;
  std::uint64_t power = 1;
  for (int i = 0; i < 15; ++i) power *= 33;
  EXPECT_EQ(UuidExtensions::authenticationID(first), expected + power);
}

TEST(Identity, UuidsFromDataAndAsText) {
  const std::uint8_t bytes[3] = {0xAB, 0x01, 0xFF};
  EXPECT_EQ(UuidExtensions::fromData(bytes, 3), (UuidBytes{0xAB, 0x01, 0xFF}));
  std::uint8_t long_[20];
  for (int i = 0; i < 20; ++i) long_[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(UuidExtensions::fromData(long_, 20)[15], 15);
  EXPECT_EQ(UuidExtensions::uuidString(
                UuidBytes{0xFF, 0xFF, 0xEE, 0xEE, 0xDD, 0xDD, 0xCC, 0xCC, 0xBB, 0xBB, 0xAA, 0xAA, 0, 0, 0x01, 0xF5}),
            "FFFFEEEE-DDDD-CCCC-BBBB-AAAA000001F5");
}

TEST(Identity, EqualityComparesEverySidSlot) {
  Platform::Membership::nt_sid_t sid{};
  Platform::Membership::mbr_uuid_to_sid(Platform::Membership::Uuid{1}, sid);
  const UserIdentity a(7, UuidBytes{1}, sid, "name", "host");
  EXPECT_EQ(a, UserIdentity(7, UuidBytes{1}, sid, "name", "host"));
  auto beyond = sid;
  beyond.sid_authorities[12] = 1;  // past the five in use
  EXPECT_FALSE(a == UserIdentity(7, UuidBytes{1}, beyond, "name", "host"));
  auto authority = sid;
  authority.sid_authority[0] = 1;
  EXPECT_FALSE(a == UserIdentity(7, UuidBytes{1}, authority, "name", "host"));
  EXPECT_FALSE(a == UserIdentity(7, UuidBytes{1}, sid, "name", "other"));
  EXPECT_FALSE(a == UserIdentity(8, UuidBytes{1}, sid, "name", "host"));
}

class IdentityEvents : public TypedTest::TypedFixture {};

TEST_F(IdentityEvents, CarryTheIdentitysValues) {
  auto user = UserIdentity::from(0);
  ASSERT_TRUE(user.has_value());
  auto event = std::dynamic_pointer_cast<QVEventUserIdentityMacV2>(user->toEvent());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->eventId(), 0x110000EDu);
  EXPECT_EQ(event->uID()->value(), 0u);
  EXPECT_EQ(event->authenticationId()->value(), UuidExtensions::authenticationID(user->uuid()));
  const auto sid = event->userSid();
  ASSERT_TRUE(sid.has_value());
  ASSERT_EQ(sid->size(), 72u);
  EXPECT_EQ(std::memcmp(sid->data(), &user->sid(), 72), 0);
  EXPECT_EQ(event->userPrincipal(), "root@" + HostName());
  EXPECT_EQ(event->authenticationUuid(), user->uuid());
  EXPECT_EQ(event->authenticationUuidAsString(), "FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000000");
  EXPECT_EQ(event->cloudRequestId(), std::nullopt);

  auto group = GroupIdentity::from(0);
  ASSERT_TRUE(group.has_value());
  auto groupEvent = std::dynamic_pointer_cast<QVEventGroupIdentityMacV2>(group->toEvent());
  ASSERT_NE(groupEvent, nullptr);
  EXPECT_EQ(groupEvent->eventId(), 0x1100017Du);
  EXPECT_EQ(groupEvent->gID()->value(), 0u);
  EXPECT_EQ(groupEvent->authenticationUuidAsString(), "ABCDEFAB-CDEF-ABCD-EFAB-CDEF00000000");
  EXPECT_EQ(groupEvent->userPrincipal(), "root@" + HostName());
}

}  // namespace

// The user info actor is a queued receiver: the bus's workers deliver identity requests to its adapter
// at once. Each request is answered with the user and the group it names, and with nothing of another.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "Events/Typed/EventClasses.h"
#include "Source/Actors/UserIdentity/UserInfoActor.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"
#include "Tests/Source/EventSources/ThrownEvents.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

class UserInfoConcurrency : public EventSourcesTest::ThrownEventsFixture {};

TEST_F(UserInfoConcurrency, RequestsDeliveredTogetherAreEachAnsweredWithTheirOwnIds) {
  auto* adapter = new SwiftComponent::EventReceiver<UserInfoActor>(nullptr);
  ASSERT_EQ(adapter->Initialize(), STATUS_SUCCESS);
  // Ids this machine knows: root's and the test's own.
  const std::uint32_t users[] = {0, static_cast<std::uint32_t>(::getuid())};
  const std::uint32_t groups[] = {0, static_cast<std::uint32_t>(::getgid())};

  constexpr std::size_t kRounds = 50;
  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
    auto request = QVEventUserIdentityHelperMacV1::initWithUID({
        .uID = QVUInt32Number::numberWithValue(users[(thread + round) % 2]),
        .gID = QVUInt32Number::numberWithValue(groups[round % 2]),
        .universalFields = nullptr,
    });
    ASSERT_NE(request, nullptr);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    EXPECT_EQ(adapter->ProcessEvent(&context, request->event(), 0), STATUS_SUCCESS);
  });

  std::map<std::uint32_t, std::size_t> userAnswers, groupAnswers;
  const auto thrown = Thrown();
  for (const auto& event : thrown) {
    if (event->eventId() == QVEventUserIdentityMacV2::kEventId) {
      const auto uid = static_cast<const QVEventUserIdentityMacV2&>(*event).uID();
      ASSERT_NE(uid, nullptr);
      ++userAnswers[uid->value()];
    } else if (event->eventId() == QVEventGroupIdentityMacV2::kEventId) {
      const auto gid = static_cast<const QVEventGroupIdentityMacV2&>(*event).gID();
      ASSERT_NE(gid, nullptr);
      ++groupAnswers[gid->value()];
    } else {
      ADD_FAILURE() << "unexpected event " << event->eventClass().name;
    }
  }
  constexpr std::size_t kDeliveries = TestSupport::kDeliveringThreads * kRounds;
  EXPECT_EQ(thrown.size(), 2 * kDeliveries);
  std::map<std::uint32_t, std::size_t> expectedUsers, expectedGroups;
  for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      ++expectedUsers[users[(thread + round) % 2]];
      ++expectedGroups[groups[round % 2]];
    }
  }
  EXPECT_EQ(userAnswers, expectedUsers);
  EXPECT_EQ(groupAnswers, expectedGroups);
  adapter->Release();
}

}  // namespace

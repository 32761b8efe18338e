// The user info actor: one identity event per id the helper event names.

#include "Source/Actors/UserIdentity/UserInfoActor.h"

#include <gtest/gtest.h>

#include "Events/Typed/EventClasses.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Source/EventSources/ThrownEvents.h"

namespace {

class UserInfoActorTest : public EventSourcesTest::ThrownEventsFixture {
 protected:
  void SetUp() override {
    ThrownEventsFixture::SetUp();
    actor_ = UserInfoActor::initWithContext(nullptr);
    handle_ = QVFEventBus::initWithBusComponent(&bus_);
  }
  void TearDown() override {
    handle_.reset();
    ThrownEventsFixture::TearDown();
  }
  void Send(std::shared_ptr<QVUInt32Number> uid, std::shared_ptr<QVUInt32Number> gid) {
    auto helper = QVEventUserIdentityHelperMacV1::initWithUID({.uID = uid, .gID = gid, .universalFields = nullptr});
    ASSERT_NE(helper, nullptr);
    actor_->processEvent(helper, handle_, 0);
  }

  ScopedLogRecording log_;
  std::shared_ptr<UserInfoActor> actor_;
  std::shared_ptr<QVFEventBus> handle_;
};

TEST_F(UserInfoActorTest, BothIdsGiveAUserAndAGroupEventInThatOrder) {
  Send(QVUInt32Number::numberWithValue(0), QVUInt32Number::numberWithValue(0));
  const auto thrown = Thrown();
  ASSERT_EQ(thrown.size(), 2u);
  EXPECT_EQ(thrown[0]->eventId(), QVEventUserIdentityMacV2::kEventId);
  EXPECT_EQ(thrown[1]->eventId(), QVEventGroupIdentityMacV2::kEventId);
}

TEST_F(UserInfoActorTest, NeitherIdThrowsNothingAndLogsOnlyTheDebugLine) {
  Send(nullptr, nullptr);
  EXPECT_TRUE(Thrown().empty());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Received UserIdentityHelper event");
  EXPECT_EQ(lines[0].flags, QVMLogFlagDebug);
}

TEST_F(UserInfoActorTest, AnUnknownUserIsLoggedAndTheGroupStillAnswered) {
  Send(QVUInt32Number::numberWithValue(3999999999u), QVUInt32Number::numberWithValue(0));
  const auto thrown = Thrown();
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0]->eventId(), QVEventGroupIdentityMacV2::kEventId);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].flags, QVMLogFlagError);
  EXPECT_EQ(lines[1].text,
            "Failed to throw UserIdentity event: Error Domain=UserIdentity.Identity.Error Code=0 \"No database "
            "entry for the id\"");
}

TEST_F(UserInfoActorTest, OtherEventsAreIgnored) {
  auto other = QVEventNetworkAwarenessRundownMacV1::initWithUniversalFields({.universalFields = nullptr});
  actor_->processEvent(other, handle_, 0);
  EXPECT_TRUE(Thrown().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace

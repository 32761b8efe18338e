#include "Source/Actors/UserIdentity/UserInfoActor.h"

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"
#include "Source/Actors/UserIdentity/Identity.h"

std::shared_ptr<UserInfoActor> UserInfoActor::initWithContext(void* context) {
  return std::make_shared<UserInfoActor>(Key{}, context);
}

void UserInfoActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                 std::uint32_t) {
  if (event == nullptr || !event->eventClass().isSubclassOf(QVEventUserIdentityHelperMacV1::kClass)) return;
  const auto& helper = static_cast<const QVEventUserIdentityHelperMacV1&>(*event);
  Log::debug("Received UserIdentityHelper event");
  if (auto uid = helper.uID()) {
    auto identity = UserIdentity::from(uid->value());
    if (!identity) {
      Log::error([&] { return "Failed to throw UserIdentity event: " + identity.error().description(); });
    } else if (auto made = identity->toEvent()) {
      bus->throwEvent(made);
    } else {
      Log::error("Failed to throw UserIdentity event: the event could not be built");
    }
  }
  if (auto gid = helper.gID()) {
    auto identity = GroupIdentity::from(gid->value());
    if (!identity) {
      Log::error([&] { return "Failed to throw GroupIdentity event: " + identity.error().description(); });
    } else if (auto made = identity->toEvent()) {
      bus->throwEvent(made);
    } else {
      Log::error("Failed to throw GroupIdentity event: the event could not be built");
    }
  }
}

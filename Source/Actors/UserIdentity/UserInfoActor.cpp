#include "Source/Actors/UserIdentity/UserInfoActor.h"

#include "CoreUtils/Log.h"
#include "Events/Typed/EventClasses.h"
#include "Source/Actors/UserIdentity/Identity.h"

namespace {

// Throws the identity's event, or logs why there is none.
template <class Looked>
void ThrowIdentity(const Looked& identity, const char* kind, const std::shared_ptr<QVFEventBus>& bus) {
  if (!identity) {
    Log::error([&] { return std::string("Failed to throw ") + kind + " event: " + identity.error().description(); });
    return;
  }
  if (auto event = identity->toEvent()) {
    bus->throwEvent(event);
  } else {
    Log::error([&] { return std::string("Failed to throw ") + kind + " event: the event could not be built"; });
  }
}

}  // namespace

std::shared_ptr<UserInfoActor> UserInfoActor::initWithContext(void* context) {
  return std::make_shared<UserInfoActor>(Key{}, context);
}

void UserInfoActor::processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                                 std::uint32_t) {
  if (event == nullptr || !event->eventClass().isSubclassOf(QVEventUserIdentityHelperMacV1::kClass)) return;
  const auto& helper = static_cast<const QVEventUserIdentityHelperMacV1&>(*event);
  Log::debug("Received UserIdentityHelper event");
  if (auto uid = helper.uID()) ThrowIdentity(UserIdentity::from(uid->value()), "UserIdentity", bus);
  if (auto gid = helper.gID()) ThrowIdentity(GroupIdentity::from(gid->value()), "GroupIdentity", bus);
}

#pragma once
// Answers UserIdentityHelper events: looks up the user and the group each names and throws a
// UserIdentity and a GroupIdentity event; a failed look-up is logged and the other half still runs.
// Hosted on the bus by SwiftComponent::EventReceiver (class 0x0400040C); stateless.

#include <memory>

#include "Source/Events/ObjectLayer/QVFComponent.h"

class UserInfoActor : public QVFComponent, public QVFEventReceiverProtocol {
  struct Key {};

 public:
  UserInfoActor(Key, void* context) : QVFComponent(context) {}
  static std::shared_ptr<UserInfoActor> initWithContext(void* context);

  void processEvent(const std::shared_ptr<QVEvent>& event, const std::shared_ptr<QVFEventBus>& bus,
                    std::uint32_t parameter) override;
};

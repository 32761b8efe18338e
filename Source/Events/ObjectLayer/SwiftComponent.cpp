#include "Source/Events/ObjectLayer/SwiftComponent.h"

#include "Source/Events/Typed/QVEventFactory.h"

namespace SwiftComponent::Detail {

NTSTATUS Create(void* context, std::shared_ptr<QVFComponent> (*make)(void* context),
                std::shared_ptr<QVFComponent>* out) {
  try {
    *out = make(context);
  } catch (...) {
    out->reset();
  }
  return *out != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool Deliver(QVFEventReceiverProtocol& receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) {
  if (context == nullptr) return false;
  try {
    std::shared_ptr<QVEvent> typed = QVEventFactory::wrapEvent(event);
    if (typed == nullptr) return false;
    std::shared_ptr<QVFEventBus> bus = QVFEventBus::initWithBusComponent(context->Bus);
    if (bus == nullptr) return false;
    receiver.processEvent(typed, bus, parameter);
    return true;
  } catch (...) {
    return false;
  }
}

NTSTATUS StartOrStop(QVFEventSourceProtocol& source, bool start) {
  bool answered = false;
  try {
    answered = start ? source.start() : source.stop();
  } catch (...) {
    answered = false;
  }
  return answered ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void Configure(QVFConfigProtocol& configurable, const std::uint8_t* data, std::uint64_t size) {
  try {
    configurable.updateConfig(data, size);
  } catch (...) {
    // Configuration reports no failure; the object keeps what it had.
  }
}

}  // namespace SwiftComponent::Detail

#include "Source/Events/ObjectLayer/QVFEventBus.h"

#include "Source/Core/EventBus/EventBus.h"
#include "Source/Events/Typed/ObjCPopulator.h"

namespace {

// The bus of `context` through the process's look-up (the configuration manager's, once installed):
// a handle holding its own reference, the look-up's reference given back.
std::shared_ptr<QVFEventBus> HandleForContext(void* context) {
  void* found = nullptr;
  const NTSTATUS status = TypedEvents::GetCoreLookups().getEventBusByContext(context, IEventBus::kInterfaceId, &found);
  if (!NT_SUCCESS(status) || found == nullptr) return nullptr;
  auto* bus = static_cast<IEventBus*>(found);
  std::shared_ptr<QVFEventBus> handle = QVFEventBus::initWithBusComponent(bus);
  bus->Release();
  return handle;
}

// The typed event's core event with one reference added for a throw, or null.
IEvent* ReferencedCoreEvent(const std::shared_ptr<QVEvent>& event) {
  IEvent* core = event != nullptr ? event->event() : nullptr;
  if (core != nullptr) core->AddRef();
  return core;
}

}  // namespace

QVFEventBus::~QVFEventBus() { bus_->Release(); }

std::shared_ptr<QVFEventBus> QVFEventBus::shared() { return HandleForContext(nullptr); }

std::shared_ptr<QVFEventBus> QVFEventBus::initWithConfigurationContext(void* context) {
  return HandleForContext(context);
}

std::shared_ptr<QVFEventBus> QVFEventBus::initWithBusComponent(IEventBus* bus) {
  if (bus == nullptr) return nullptr;
  auto handle = std::make_shared<QVFEventBus>(Key{}, bus);
  bus->AddRef();
  return handle;
}

void QVFEventBus::throwCoreEvent(IEvent* event) {
  if (event != nullptr) bus_->QVThrow(event);
}

bool QVFEventBus::throwCoreEventUnlessRetiring(IEvent* event) {
  if (event == nullptr) return true;
  if (auto* bus = dynamic_cast<EventBus::EventBus*>(bus_)) return bus->QVThrowUnlessRetiring(event);
  bus_->QVThrow(event);  // a bus of another kind (a test's) has no such state
  return true;
}

void QVFEventBus::throwEvent(const std::shared_ptr<QVEvent>& event) {
  if (IEvent* core = ReferencedCoreEvent(event)) bus_->QVThrow(core);
}

void QVFEventBus::throwImmediate(const std::shared_ptr<QVEvent>& event) {
  if (IEvent* core = ReferencedCoreEvent(event)) bus_->QVThrowImmediate(core);
}

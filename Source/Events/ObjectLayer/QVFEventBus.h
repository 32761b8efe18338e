#pragma once
// The object layer's handle on the core event bus: one reference on the bus's IEventBus from creation
// until the handle is destroyed, and the throw operations components of the object layer use.

#include <memory>

#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Events/Typed/QVEvent.h"

class QVFEventBus {
  struct Key {};

 public:
  QVFEventBus(Key, IEventBus* bus) : bus_(bus) {}
  ~QVFEventBus();
  QVFEventBus(const QVFEventBus&) = delete;
  QVFEventBus& operator=(const QVFEventBus&) = delete;

  // A new handle on the bus of the current configuration; nil when there is none (before any
  // configuration is loaded). Every call makes a new handle.
  static std::shared_ptr<QVFEventBus> shared();
  // A handle on the bus of `context`; nil when the context has no bus.
  static std::shared_ptr<QVFEventBus> initWithConfigurationContext(void* context);
  // A handle adding one reference to `bus`; nil for a null bus.
  static std::shared_ptr<QVFEventBus> initWithBusComponent(IEventBus* bus);

  // The bus, without adding a reference.
  IEventBus* busComponent() const { return bus_; }
  // True once the bus is about to be finalized: work that holds this handle should end and let go.
  bool isStopping() const { return bus_->IsBusStopping(); }

  // Throws `event`; the caller's reference passes to the bus.
  void throwCoreEvent(IEvent* event);
  // The same, except that a bus that is retiring (a reload replaced its configuration) gives the event
  // back: false, and the caller keeps its reference.
  bool throwCoreEventUnlessRetiring(IEvent* event);
  // Throws the typed event's core event with a reference of its own, so the typed event stays usable.
  // A nil typed event, or one without a core event, throws nothing.
  void throwEvent(const std::shared_ptr<QVEvent>& event);
  // The same, dispatched to completion before the call returns.
  void throwImmediate(const std::shared_ptr<QVEvent>& event);

 private:
  IEventBus* bus_;
};

#pragma once
// The event the configuration manager throws once the bus is initialised; it holds no fields of its own.

#include "Source/Core/Events/Event.h"

namespace Events {

class BusInitialization final : public Event {
 public:
  static constexpr _QV_EVENT_TYPE kEventType = 0x10800126;

  // A new event with one reference, as IEvent.
  static NTSTATUS Create(void* context, IEvent** event);

  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }

 private:
  explicit BusInitialization(void* context) : Event(context, kEventType) {}
};

}  // namespace Events

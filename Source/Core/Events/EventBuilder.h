#pragma once
// Events::EventBuilder: builds one event of a type on a bus field by field through the event builder
// (class 1017), and throws it. The first failure sticks: later calls do nothing and Throw reports it,
// so a caller sets its fields in order and checks once.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace Events {

class EventBuilder {
 public:
  EventBuilder(void* configurationContext, IEventBus* bus, _QV_EVENT_TYPE type);
  ~EventBuilder();
  EventBuilder(const EventBuilder&) = delete;
  EventBuilder& operator=(const EventBuilder&) = delete;

  // Sets the field from its in-memory value (see EventInterfaces.h).
  EventBuilder& Set(std::uint16_t fieldId, const void* value);
  // Sets the field to the value `from` holds; nothing when it holds none.
  EventBuilder& Copy(IEvent* from, std::uint16_t fieldId);
  // Completes the event and throws it on the bus; the first failure of the building, if any.
  NTSTATUS Throw();
  NTSTATUS status() const { return status_; }

 private:
  IEventBus* bus_;
  IPopulateEvent* populator_ = nullptr;
  NTSTATUS status_;
};

}  // namespace Events

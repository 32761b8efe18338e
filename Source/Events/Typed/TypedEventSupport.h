#pragma once
// What the generated initializers share: completing the populated event and wrapping it in the class.

#include <memory>
#include <new>

#include "Source/Events/Typed/ObjCPopulator.h"

namespace TypedEvents {

// Completes the event and wraps it; the object then holds the only reference. Null when completion
// fails (a required field left unset, no event type) or the wrapper cannot be allocated; either way the
// completed event's reference is released.
template <class EventClass>
std::shared_ptr<EventClass> Complete(ObjCPopulator& populator) {
  IEvent* event = nullptr;
  if (!NT_SUCCESS(populator.EventCompleted(&event)) || event == nullptr) return nullptr;
  std::shared_ptr<EventClass> object;
  try {
    object = std::make_shared<EventClass>(*event);
  } catch (const std::bad_alloc&) {
    object = nullptr;
  }
  event->Release();
  return object;
}

template <class EventClass>
std::shared_ptr<EventClass> Wrap(IEvent* event) {
  if (event == nullptr) return nullptr;
  return std::make_shared<EventClass>(*event);
}

}  // namespace TypedEvents

#pragma once
// Wraps a core event in the typed class registered for its event type.

#include <memory>

#include "Source/Events/Typed/QVEvent.h"

class QVEventFactory {
 public:
  // A new typed event holding its own reference on `event` (the caller keeps its own); null when the
  // event is null or no class is registered for its type, and then the event is untouched.
  static std::shared_ptr<QVEvent> wrapEvent(IEvent* event);
};

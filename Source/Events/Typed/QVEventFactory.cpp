#include "Source/Events/Typed/QVEventFactory.h"

std::shared_ptr<QVEvent> QVEventFactory::wrapEvent(IEvent* event) {
  if (event == nullptr) return nullptr;
  const QVEventClass* cls = QVEvent::subclassFor(event->GetEventType());
  if (cls == nullptr) return nullptr;
  return cls->wrap(*event);
}

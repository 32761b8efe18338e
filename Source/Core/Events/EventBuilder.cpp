#include "Source/Core/Events/EventBuilder.h"

#include "Source/Core/Events/PopulateEvent.h"

namespace Events {

EventBuilder::EventBuilder(void* configurationContext, IEventBus* bus, _QV_EVENT_TYPE type) : bus_(bus) {
  status_ =
      bus == nullptr ? STATUS_INVALID_PARAMETER : PopulateEvent::CreatePopulator(configurationContext, &populator_);
  if (NT_SUCCESS(status_)) status_ = populator_->SetEventType(type, bus);
}

EventBuilder::~EventBuilder() {
  if (populator_ != nullptr) populator_->Release();
}

EventBuilder& EventBuilder::Set(std::uint16_t fieldId, const void* value) {
  if (NT_SUCCESS(status_)) status_ = populator_->SetFieldData(fieldId, value);
  return *this;
}

EventBuilder& EventBuilder::Copy(IEvent* from, std::uint16_t fieldId) {
  if (const void* value = from->GetFieldPointer(fieldId)) Set(fieldId, value);
  return *this;
}

NTSTATUS EventBuilder::Throw() {
  IEvent* event = nullptr;
  if (NT_SUCCESS(status_)) status_ = populator_->EventCompleted(&event);
  if (NT_SUCCESS(status_)) bus_->QVThrow(event);
  return status_;
}

}  // namespace Events

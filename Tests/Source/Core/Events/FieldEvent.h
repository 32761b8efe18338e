#pragma once
// A core event for tests: a type and field values in their in-memory form, which the test keeps alive.

#include <cstdint>
#include <map>

#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace EventsTest {

class FieldEvent : public QVComponent<IEvent> {
 public:
  explicit FieldEvent(_QV_EVENT_TYPE type) : QVComponent(nullptr), type_(type) {}
  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t fieldId) override {
    const auto found = fields_.find(fieldId);
    return found == fields_.end() ? nullptr : found->second;
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }
  FieldEvent& Put(std::uint16_t fieldId, void* value) {
    fields_[fieldId] = value;
    return *this;
  }

 private:
  _QV_EVENT_TYPE type_;
  std::map<std::uint16_t, void*> fields_;
};

}  // namespace EventsTest

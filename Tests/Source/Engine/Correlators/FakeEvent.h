#pragma once
// An event for the correlator tests: a type and field values in their in-memory form, kept by the test.

#include "Source/Core/Events/EventInterfaces.h"

#include <map>

namespace CorrelatorsTest {

class FakeEvent : public IEvent {
 public:
  explicit FakeEvent(_QV_EVENT_TYPE type) : type_(type) {}

  void Set(std::uint16_t fieldId, void* value) { fields_[fieldId] = value; }

  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  std::uint32_t GetRefCountUnsafe() override { return 1; }
  NTSTATUS QueryInterface(std::uint32_t, void** out) override {
    *out = nullptr;
    return STATUS_NOT_SUPPORTED;
  }
  void* GetConfigurationContext() override { return nullptr; }
  _QV_EVENT_TYPE GetEventType() override { return type_; }
  void* GetFieldPointer(std::uint16_t fieldId) override {
    const auto found = fields_.find(fieldId);
    return found == fields_.end() ? nullptr : found->second;
  }
  NTSTATUS Marshal() override { return STATUS_SUCCESS; }
  bool IsSyntheticEvent() override { return false; }

 private:
  _QV_EVENT_TYPE type_;
  std::map<std::uint16_t, void*> fields_;
};

}  // namespace CorrelatorsTest

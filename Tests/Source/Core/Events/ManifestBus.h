#pragma once
// A stand-in for the event bus's metadata look-ups, fed from the generated event-info manifest, with
// room for extra field ids and event types that a test defines. Read-only once set up, so any number of
// threads may use it. A thrown event is handed to `onThrow` when a test sets it (which then owns the
// event's reference), else released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Events/FieldTypes.h"
#include "Source/Events/Schema/EventSchemaTables.h"

namespace EventsTest {

class ManifestBus : public IEventBus {
 public:
  ManifestBus() {
    for (const auto& field : Events::Schema::FieldDictionary()) AddField(field.id, field.typeWord);
    for (const auto& info : Events::Schema::EventInfoManifest()) {
      std::vector<_EVENT_FIELD_DATA> fields;
      for (const auto& field : info.fields) fields.push_back({field.fieldId, field.ordinal, field.flags});
      AddEventType(info.eventType, std::move(fields), info.firstTransmission, info.secondTransmission);
    }
  }

  void AddField(std::uint16_t id, std::uint16_t type) {
    fieldRecords_[id] = _FIELD_DATA{type, 0, 0};
    present_[id] = true;
  }
  void AddEventType(_QV_EVENT_TYPE type, std::vector<_EVENT_FIELD_DATA> fields, std::uint8_t first = 0,
                    std::uint8_t second = 0) {
    eventTypes_[type] = EventType{std::move(fields), first, second};
  }

  // References are counted (a successful query adds one), so a test can see who still holds the bus;
  // the stand-in never goes with the last.
  std::uint32_t AddRef() override {
    ++references;
    return 2;
  }
  std::uint32_t Release() override {
    --references;
    return 1;
  }
  std::uint32_t GetRefCountUnsafe() override { return 1; }
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override {
    *out = iid == IComponent::kInterfaceId || iid == IEventBus::kInterfaceId ? static_cast<IEventBus*>(this) : nullptr;
    if (*out == nullptr) return STATUS_NOT_SUPPORTED;
    AddRef();
    return STATUS_SUCCESS;
  }
  // References taken and not given back yet.
  std::atomic<int> references{0};
  void* GetConfigurationContext() override { return &context_; }

  void QVThrow(IEvent* event) override { ReleaseThrown(event); }
  void QVThrowImmediate(IEvent* event) override { ReleaseThrown(event); }

  // Receives every thrown event and its reference; set before the bus is shared between threads.
  std::function<void(IEvent*)> onThrow;
  NTSTATUS QVAsyncEventThrow(IEvent* event, std::uint16_t) override {
    ReleaseThrown(event);
    return STATUS_SUCCESS;
  }
  bool InQVThrowContext() override { return false; }

  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE) override { return STATUS_QV_EVENT_NOT_NEEDED; }
  NTSTATUS GetEventFieldData(_QV_EVENT_TYPE type, std::uint16_t* count, const _EVENT_FIELD_DATA** fields) override {
    const auto found = eventTypes_.find(type);
    if (found == eventTypes_.end()) return STATUS_NOT_FOUND;
    *count = static_cast<std::uint16_t>(found->second.fields.size());
    *fields = found->second.fields.data();
    return STATUS_SUCCESS;
  }
  const _FIELD_DATA* GetFieldData(std::uint16_t fieldId) override {
    return fieldId == 0 || !present_[fieldId] ? nullptr : &fieldRecords_[fieldId];
  }
  NTSTATUS GetEventTransmissionData(_QV_EVENT_TYPE type, std::uint8_t* first, std::uint8_t* second) override {
    const auto found = eventTypes_.find(type);
    if (found == eventTypes_.end()) return STATUS_NOT_FOUND;
    *first = found->second.first;
    *second = found->second.second;
    return STATUS_SUCCESS;
  }
  std::uint32_t GetBaseFieldTypeSize(std::uint16_t fieldType) override { return GetDataTypeSize(fieldType); }
  NTSTATUS GetFieldSizeByFieldId(std::uint16_t fieldId, std::uint32_t* size) override {
    const _FIELD_DATA* record = GetFieldData(fieldId);
    *size = record == nullptr ? 0 : GetDataTypeSize(record->FieldType);
    return STATUS_SUCCESS;
  }
  NTSTATUS GetFieldTypeByFieldId(std::uint16_t fieldId, std::uint16_t* type) override {
    const _FIELD_DATA* record = GetFieldData(fieldId);
    *type = record == nullptr ? kUnknownFieldType : record->FieldType;
    return record == nullptr ? STATUS_QV_FIELD_NOT_IN_MANIFEST : STATUS_SUCCESS;
  }
  bool IsOptionalField(IEvent* event, std::uint16_t fieldId) override {
    const auto found = eventTypes_.find(event->GetEventType());
    if (found == eventTypes_.end()) return false;
    for (const auto& field : found->second.fields) {
      if (field.FieldId == fieldId) return (field.Flags & kEventFieldOptional) != 0;
    }
    return false;
  }
  NTSTATUS AddPerfData(_PERF_QUEUE_VALUES*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS HasPhasePassed(std::uint64_t, std::uint8_t*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetStopEvent(QV_EVENT** event) override {
    *event = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  bool IsBusStopping() override { return stopping.load(); }
  // What IsBusStopping answers; a test sets it to play the bus's stop.
  std::atomic<bool> stopping{false};

 private:
  struct EventType {
    std::vector<_EVENT_FIELD_DATA> fields;
    std::uint8_t first;
    std::uint8_t second;
  };

  void ReleaseThrown(IEvent* event) {
    if (onThrow) {
      onThrow(event);
    } else if (event != nullptr) {
      event->Release();
    }
  }

  int context_ = 0;
  // Indexed by field id, like the manifest's field table.
  std::vector<_FIELD_DATA> fieldRecords_ = std::vector<_FIELD_DATA>(0x10000);
  std::vector<bool> present_ = std::vector<bool>(0x10000);
  std::map<_QV_EVENT_TYPE, EventType> eventTypes_;
};

}  // namespace EventsTest

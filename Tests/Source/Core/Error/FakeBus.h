#pragma once
// A bus that records the events thrown on it (type and the error event's fields), for the error
// manager's tests, a look-up that hands it out, and a scope that installs one as the manager's bus.

#include <cstring>
#include <mutex>
#include <vector>

#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Error/ErrorEvent.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"

namespace ErrorTest {

struct ThrownEvent {
  _QV_EVENT_TYPE type;
  Error::ErrorReport report;
  bool synthetic;
  NTSTATUS marshal;
};

class FakeBus final : public QVComponent<IEventBus> {
 public:
  FakeBus() : QVComponent(nullptr) {}

  void QVThrow(IEvent* event) override {
    ThrownEvent thrown{event->GetEventType(), {}, event->IsSyntheticEvent(), event->Marshal()};
    auto read = [&](std::uint16_t id, auto* out) {
      if (void* at = event->GetFieldPointer(id)) std::memcpy(out, at, sizeof *out);
    };
    read(Error::ErrorEvent::kErrorStatusField, &thrown.report.status);
    read(Error::ErrorEvent::kFacilityField, &thrown.report.facility);
    read(Error::ErrorEvent::kFileField, &thrown.report.file);
    read(Error::ErrorEvent::kLineField, &thrown.report.line);
    read(Error::ErrorEvent::kParameter1Field, &thrown.report.parameter1);
    read(Error::ErrorEvent::kParameter2Field, &thrown.report.parameter2);
    read(Error::ErrorEvent::kParameter3Field, &thrown.report.parameter3);
    {
      std::lock_guard guard(lock_);
      thrown_.push_back(thrown);
    }
    event->Release();
  }
  void QVThrowImmediate(IEvent* event) override { QVThrow(event); }
  NTSTATUS QVAsyncEventThrow(IEvent* event, std::uint16_t) override {
    QVThrow(event);
    return STATUS_SUCCESS;
  }
  bool InQVThrowContext() override { return false; }
  NTSTATUS IsEventNeeded(_QV_EVENT_TYPE) override { return STATUS_QV_EVENT_NEEDED; }
  NTSTATUS GetEventFieldData(_QV_EVENT_TYPE, std::uint16_t*, const _EVENT_FIELD_DATA**) override {
    return STATUS_NOT_FOUND;
  }
  const _FIELD_DATA* GetFieldData(std::uint16_t) override { return nullptr; }
  NTSTATUS GetEventTransmissionData(_QV_EVENT_TYPE, std::uint8_t*, std::uint8_t*) override { return STATUS_NOT_FOUND; }
  std::uint32_t GetBaseFieldTypeSize(std::uint16_t) override { return 0; }
  NTSTATUS GetFieldSizeByFieldId(std::uint16_t, std::uint32_t* size) override {
    *size = 0;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetFieldTypeByFieldId(std::uint16_t, std::uint16_t* type) override {
    *type = kUnknownFieldType;
    return STATUS_QV_FIELD_NOT_IN_MANIFEST;
  }
  bool IsOptionalField(IEvent*, std::uint16_t) override { return false; }
  NTSTATUS AddPerfData(_PERF_QUEUE_VALUES*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS HasPhasePassed(std::uint64_t, std::uint8_t*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetStopEvent(QV_EVENT** event) override {
    *event = nullptr;
    return STATUS_NOT_IMPLEMENTED;
  }
  bool IsBusStopping() override { return false; }

  std::vector<ThrownEvent> Thrown() {
    std::lock_guard guard(lock_);
    return thrown_;
  }

  // The bus the look-up hands out (a reference is added per look-up), or none.
  static inline FakeBus* current = nullptr;
  static NTSTATUS Lookup(void* context, std::uint32_t iid, void** out) {
    if (context != nullptr || current == nullptr) return QvStatus(0xE003000D);
    return current->QueryInterface(iid, out);
  }

 private:
  std::mutex lock_;
  std::vector<ThrownEvent> thrown_;
};

// A new FakeBus, handed out by the error manager's bus look-up for as long as the scope lasts.
class ScopedFakeBus {
 public:
  ScopedFakeBus() {
    FakeBus::current = bus_;
    Error::SetEventBusLookup(&FakeBus::Lookup);
  }
  ScopedFakeBus(const ScopedFakeBus&) = delete;
  ScopedFakeBus& operator=(const ScopedFakeBus&) = delete;
  ~ScopedFakeBus() {
    Error::SetEventBusLookup(nullptr);
    FakeBus::current = nullptr;
    bus_->Release();
  }
  FakeBus* operator->() const { return bus_; }

 private:
  FakeBus* bus_ = new FakeBus();
};

}  // namespace ErrorTest

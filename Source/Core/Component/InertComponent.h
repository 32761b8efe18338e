#pragma once
// A component that takes every role a configuration can give a class (event receiver, event source,
// two-phase configurable, holder of bus services) and the `Extra` interfaces, and does nothing: every
// operation answers success. Stand-ins build on it.

#include <cstdint>

#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Component/QVComponent.h"

template <typename... Extra>
class InertComponent
    : public QVComponent<IEventReceiver2, EventSource::IEventSource, IConfigurable2, IInterfaceReceiver, Extra...> {
 public:
  using QVComponent<IEventReceiver2, EventSource::IEventSource, IConfigurable2, IInterfaceReceiver,
                    Extra...>::QVComponent;
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent*, std::uint64_t) override { return STATUS_SUCCESS; }
  NTSTATUS Start() override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
  NTSTATUS PrepareSetConfiguration(const std::uint8_t*, std::uint64_t, void*, IEventBus*) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override { return STATUS_SUCCESS; }
  void CancelSetConfiguration() override {}
  NTSTATUS ReceiveInterface(std::uint32_t, std::uint32_t, void*) override { return STATUS_SUCCESS; }
};

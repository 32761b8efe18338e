#pragma once
// Adapters that place one component of the object layer on the core event bus. Each adapter is a core
// component created by class id (through ActivatableClass and a bound row of the class table), answers
// exactly its interfaces, and forwards creation, start and stop, configuration and events to the object
// it wraps:
//
//   EventReceiver<T>                    IComponent, IEventReceiver
//   EventSource<T>                      IComponent, IEventSource, IInterfaceReceiver
//   EventSourceReceiver<T>              IComponent, IEventReceiver, IEventSource
//   ConfigurableEventSourceReceiver<T>  IComponent, IConfigurable, IConfigurable2, IEventReceiver, IEventSource
//
// Creation makes the object with T::initWithContext(configuration context); nil fails it with
// STATUS_UNSUCCESSFUL. Start and stop answer 0 for YES and STATUS_UNSUCCESSFUL for NO. Configuration
// hands the bus's own bytes through (not copied); a bus configures in two steps, the prepare taking
// nothing and the commit handing the bytes over, so that a configuration the core refuses after
// preparing it never reaches the object (a process singleton goes on serving the one that runs). An
// event is wrapped in its typed class with a new handle on the delivering bus; an event whose type has
// no typed class is not handed to the object. Neither delivery nor configuration reports a failure.
// No exception leaves an adapter.

#include <concepts>
#include <cstdint>
#include <memory>

#include "NtCompat/Status.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Events/ObjectLayer/QVFComponent.h"

namespace SwiftComponent {

template <class T>
concept HostedComponent = std::derived_from<T, QVFComponent> && requires(void* context) {
  { T::initWithContext(context) } -> std::same_as<std::shared_ptr<T>>;
};
template <class T>
concept HostedReceiver = HostedComponent<T> && std::derived_from<T, QVFEventReceiverProtocol>;
template <class T>
concept HostedSource = HostedComponent<T> && std::derived_from<T, QVFEventSourceProtocol>;
template <class T>
concept HostedSourceReceiver = HostedReceiver<T> && HostedSource<T>;
template <class T>
concept HostedConfigurableSourceReceiver = HostedSourceReceiver<T> && std::derived_from<T, QVFConfigProtocol>;

namespace Detail {

// Creates the wrapped object; STATUS_UNSUCCESSFUL when the class refuses (or throws).
NTSTATUS Create(void* context, std::shared_ptr<QVFComponent> (*make)(void* context),
                std::shared_ptr<QVFComponent>* out);
// Wraps `event` and hands it to `receiver` with a handle on the context's bus. False when nothing was
// delivered: no typed class for the event's type, no bus, or the receiver threw.
bool Deliver(QVFEventReceiverProtocol& receiver, _EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter);
// start (true) or stop (false) of `source`: 0 for YES, STATUS_UNSUCCESSFUL for NO (or a throw).
NTSTATUS StartOrStop(QVFEventSourceProtocol& source, bool start);
void Configure(QVFConfigProtocol& configurable, const std::uint8_t* data, std::uint64_t size);

template <class T, class... Interfaces>
class Adapter : public QVComponent<Interfaces...> {
 public:
  explicit Adapter(void* context) : QVComponent<Interfaces...>(context) {}

  NTSTATUS Initialize() {
    std::shared_ptr<QVFComponent> made;
    const NTSTATUS status = Create(
        this->GetConfigurationContext(),
        [](void* context) -> std::shared_ptr<QVFComponent> { return T::initWithContext(context); }, &made);
    object_ = std::static_pointer_cast<T>(std::move(made));
    return status;
  }

 protected:
  // The object, kept alive for the time of one call.
  std::shared_ptr<T> Hold() const { return object_; }

 private:
  std::shared_ptr<T> object_;
};

// The operations of each interface, stacked on an Adapter that lists the interface.
template <class Base>
class ReceiverOperations : public Base {
 public:
  using Base::Base;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) override {
    Deliver(*this->Hold(), context, event, parameter);
    return STATUS_SUCCESS;
  }
};

template <class Base>
class SourceOperations : public Base {
 public:
  using Base::Base;
  NTSTATUS Start() override { return StartOrStop(*this->Hold(), true); }
  NTSTATUS Stop() override { return StartOrStop(*this->Hold(), false); }
};

template <class Base>
class ConfigOperations : public Base {
 public:
  using Base::Base;
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size) override {
    Configure(*this->Hold(), data, size);
    return STATUS_SUCCESS;
  }
  NTSTATUS PrepareSetConfiguration(const std::uint8_t*, std::uint64_t, void*, IEventBus*) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size, void*) override {
    return SetConfiguration(data, size);
  }
  void CancelSetConfiguration() override {}
};

}  // namespace Detail

template <HostedReceiver T>
class EventReceiver : public Detail::ReceiverOperations<Detail::Adapter<T, IEventReceiver>> {
 public:
  using Detail::ReceiverOperations<Detail::Adapter<T, IEventReceiver>>::ReceiverOperations;
};

template <HostedSource T>
class EventSource
    : public Detail::SourceOperations<Detail::Adapter<T, ::EventSource::IEventSource, IInterfaceReceiver>> {
 public:
  using Detail::SourceOperations<Detail::Adapter<T, ::EventSource::IEventSource, IInterfaceReceiver>>::SourceOperations;
  // Bus services are of no use to the wrapped object.
  NTSTATUS ReceiveInterface(std::uint32_t, std::uint32_t, void*) override { return STATUS_SUCCESS; }
};

template <HostedSourceReceiver T>
class EventSourceReceiver
    : public Detail::SourceOperations<
          Detail::ReceiverOperations<Detail::Adapter<T, IEventReceiver, ::EventSource::IEventSource>>> {
 public:
  using Detail::SourceOperations<
      Detail::ReceiverOperations<Detail::Adapter<T, IEventReceiver, ::EventSource::IEventSource>>>::SourceOperations;
};

template <HostedConfigurableSourceReceiver T>
class ConfigurableEventSourceReceiver
    : public Detail::ConfigOperations<Detail::SourceOperations<Detail::ReceiverOperations<
          Detail::Adapter<T, IConfigurable, IConfigurable2, IEventReceiver, ::EventSource::IEventSource>>>> {
 public:
  using Detail::ConfigOperations<Detail::SourceOperations<Detail::ReceiverOperations<Detail::Adapter<
      T, IConfigurable, IConfigurable2, IEventReceiver, ::EventSource::IEventSource>>>>::ConfigOperations;
};

// The class-table factory of Adapter with activation `Kind` (3: one adapter per request; 6: a process
// singleton), for the program's class table.
template <class Adapter, std::uint32_t Kind>
inline constexpr Com::ClassFactory kAdapterFactory = &ActivatableClass<Adapter, Kind>::CreateInstance;

}  // namespace SwiftComponent

#pragma once
// The base interface of every component and the small numbered interfaces of the component model.
// Every interface begins with IComponent's five operations, in the same order, and carries its id as
// kInterfaceId. Interfaces whose operations belong to a subsystem of their own (the event bus, events,
// populators, enhancers, hashes, work queues, ...) are declared by that subsystem with the ids of
// InterfaceIds.h.

#include <cstdarg>
#include <cstdint>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Component/InterfaceIds.h"

struct _EVENTBUS_CONTEXT;
struct _AGENT_CONFIGURATION;
struct _CHANNEL_DATA_FILE_HEADER;
struct _COMPONENT_CONFIGURATION_EX;
struct _CONFIGURABLE;
struct _EVENTBUS_CONFIGURATION;
struct _EVENT_INFO_MANIFEST;
enum _PHASE_STATE : std::uint32_t;
struct IEvent;
struct IEventBus;

struct IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kComponent;
  // Adds a reference; returns the new count.
  virtual std::uint32_t AddRef() = 0;
  // Drops a reference; returns the new count and destroys the object at 0.
  virtual std::uint32_t Release() = 0;
  // The count without synchronisation (a snapshot for diagnostics).
  virtual std::uint32_t GetRefCountUnsafe() = 0;
  // The interface `iid` with one added reference; a failure sets *out to null.
  virtual NTSTATUS QueryInterface(std::uint32_t iid, void** out) = 0;
  // The configuration context the object was created with.
  virtual void* GetConfigurationContext() = 0;
  virtual ~IComponent() = default;
};

struct IConfigurable : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kConfigurable;
  virtual NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size) = 0;
};

struct IFilter : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kFilter;
  virtual bool EvaluateFilter(_EVENTBUS_CONTEXT* context, IEvent* event) = 0;
};

struct IEventReceiver : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEventReceiver;
  virtual NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t parameter) = 0;
};

struct IInterfaceReceiver : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kInterfaceReceiver;
  // Receives the interface of a bus service the component references.
  virtual NTSTATUS ReceiveInterface(std::uint32_t classId, std::uint32_t interfaceId, void* interface) = 0;
};

struct IConfigContextReceiver : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kConfigContextReceiver;
  virtual void SetConfigContext(void* context) = 0;
};

struct IConfigurable2 : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kConfigurable2;
  virtual NTSTATUS PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                           IEventBus* bus) = 0;
  virtual NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context) = 0;
  virtual void CancelSetConfiguration() = 0;
};

struct IPhaseNotification : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kPhaseNotification;
  virtual NTSTATUS PhaseNotification(_PHASE_STATE phase) = 0;
};

struct IEventReceiver2 : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEventReceiver2;
  virtual NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t parameter) = 0;
};

struct IModuleInformation : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kModuleInformation;
  virtual NTSTATUS GetModuleInformation(const UNICODE_STRING* name, UNICODE_STRING** path, std::uint16_t* kind,
                                        std::uint32_t* flags) = 0;
};

struct IChannelNotification : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kChannelNotification;
  virtual NTSTATUS ProcessingChannelFile(IEventBus* bus, std::uint32_t channel, _CHANNEL_DATA_FILE_HEADER* file,
                                         std::uint64_t size) = 0;
  virtual NTSTATUS ChannelUpToDate(IEventBus* bus, std::uint32_t channel, std::uint32_t version) = 0;
};

struct IChannelNotificationRegistration : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kChannelNotificationRegistration;
  virtual NTSTATUS RegisterChannelNotification(std::uint32_t channel, IChannelNotification* notification,
                                               void** handle) = 0;
  virtual NTSTATUS UnregisterChannelNotification(void* handle) = 0;
};

namespace EventSource {

struct IEventSource : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEventSource;
  virtual NTSTATUS Start() = 0;
  virtual NTSTATUS Stop() = 0;
};

}  // namespace EventSource

namespace Com {

struct IComponentManager : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kComponentManager;
  virtual NTSTATUS InitializeComponents(const _COMPONENT_CONFIGURATION_EX* configuration, void** context) = 0;
  virtual NTSTATUS UninitializeComponents(void* context) = 0;
  virtual NTSTATUS CreateInstanceWithLicense(void* capability, void* context, std::uint32_t classId, std::uint32_t iid,
                                             void** out) = 0;
};

}  // namespace Com

namespace ConfigurationManager {

struct IConfigurationManager : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kConfigurationManager;
  virtual NTSTATUS LoadNewConfiguration(_AGENT_CONFIGURATION* configuration, UNICODE_STRING* name) = 0;
};

}  // namespace ConfigurationManager

namespace EventBus {

struct IEventBusPrivate : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEventBusPrivate;
  virtual NTSTATUS Activate() = 0;
  virtual NTSTATUS Deactivate() = 0;
  virtual NTSTATUS SetActive() = 0;
  // `bus`, `singletons` and `manifest` point into the relocated configuration blob `agent` (its root
  // record's bus description, singleton entries and manifest); every table is read through the blob's
  // bounds, which its header's size gives.
  virtual NTSTATUS InitializeEventBus(Com::IComponentManager* manager, void* capability, void* context,
                                      const _EVENTBUS_CONFIGURATION* bus, std::uint32_t singletonCount,
                                      const _CONFIGURABLE* singletons, const _EVENT_INFO_MANIFEST* manifest,
                                      _AGENT_CONFIGURATION* agent) = 0;
  virtual NTSTATUS NotifyComponents(std::uint8_t commit) = 0;
  virtual NTSTATUS PrepareToFinalize() = 0;
  virtual NTSTATUS Finalize() = 0;
};

}  // namespace EventBus

namespace Error {

struct IErrorManager : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kErrorManager;
  virtual NTSTATUS ReportError(std::uint32_t facility, std::int32_t status, std::uint32_t file, std::uint32_t line,
                               std::uint64_t p1, std::uint64_t p2, std::uint64_t p3) = 0;
  virtual void LogError(std::int32_t level, std::int32_t component, const char* format, ...) = 0;
  virtual void LogErrorV(std::int32_t level, std::int32_t component, const char* format, va_list arguments) = 0;
};

}  // namespace Error

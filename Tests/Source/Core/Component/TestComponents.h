#pragma once
// Small components for the component-model tests: one per mix-in of interest, and classes whose
// Initialize answers a chosen status.

#include <atomic>
#include <cstdint>

#include "Source/Core/Component/InertComponent.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/IUidState.h"

namespace TestComponents {

// Stand-ins for interfaces that their own subsystems declare, with the same ids.
struct IWorkQueueStandIn : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kWorkQueue;
};
struct IHashAlgorithm2StandIn : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kHashAlgorithm2;
};

// Every interface operation of a test component answers success and does nothing.
template <typename... Is>
class Stub : public QVComponent<Is...> {
 public:
  explicit Stub(void* context) : QVComponent<Is...>(context) {}
};

class Receiver : public Stub<IEventReceiver> {
 public:
  using Stub::Stub;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent*, std::uint32_t) override { return STATUS_SUCCESS; }
};

class ConfigurableReceiver : public Stub<IEventReceiver, IConfigurable> {
 public:
  using Stub::Stub;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent*, std::uint32_t) override { return STATUS_SUCCESS; }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t) override { return STATUS_SUCCESS; }
};

class ChannelReceiver : public Stub<IEventReceiver, IConfigurable2, IChannelNotification> {
 public:
  using Stub::Stub;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent*, std::uint32_t) override { return STATUS_SUCCESS; }
  NTSTATUS PrepareSetConfiguration(const std::uint8_t*, std::uint64_t, void*, IEventBus*) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t, void*) override { return STATUS_SUCCESS; }
  void CancelSetConfiguration() override {}
  NTSTATUS ProcessingChannelFile(IEventBus*, std::uint32_t, _CHANNEL_DATA_FILE_HEADER*, std::uint64_t) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS ChannelUpToDate(IEventBus*, std::uint32_t, std::uint32_t) override { return STATUS_SUCCESS; }
};

class SourceReceiver : public Stub<IEventReceiver, EventSource::IEventSource> {
 public:
  using Stub::Stub;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent*, std::uint32_t) override { return STATUS_SUCCESS; }
  NTSTATUS Start() override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
};

class ConfigurableSourceReceiver : public Stub<IEventReceiver, EventSource::IEventSource, IConfigurable> {
 public:
  using Stub::Stub;
  NTSTATUS ProcessEvent(_EVENTBUS_CONTEXT*, IEvent*, std::uint32_t) override { return STATUS_SUCCESS; }
  NTSTATUS Start() override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
  NTSTATUS SetConfiguration(const std::uint8_t*, std::uint64_t) override { return STATUS_SUCCESS; }
};

class SourceInterfaceReceiver : public Stub<EventSource::IEventSource, IInterfaceReceiver> {
 public:
  using Stub::Stub;
  NTSTATUS Start() override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
  NTSTATUS ReceiveInterface(std::uint32_t, std::uint32_t, void*) override { return STATUS_SUCCESS; }
};

// Every role a class of the embedded configuration plays: receiver, source, configurable singleton,
// holder of bus services; every operation answers success and does nothing.
class EveryRole : public InertComponent<> {
 public:
  using InertComponent::InertComponent;
};

using WorkQueue = Stub<IWorkQueueStandIn>;
// A unique-id service that knows no ids, as the situational model's is without a kernel policy.
class UidState : public QVComponent<SituationalModel::IUidState> {
 public:
  explicit UidState(void* context) : QVComponent(context) {}
  NTSTATUS GetUidForId(std::uint16_t, _QV_EVENT_TYPE, std::uint64_t, std::uint64_t*) override {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS GetIdForUid(std::uint16_t, std::uint64_t, SituationalModel::_ID_STATE*) override {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS PropagateUid(std::uint16_t, _QV_EVENT_TYPE, std::uint64_t, std::uint64_t, std::uint64_t*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS AcceptUid(std::uint16_t, _QV_EVENT_TYPE, std::uint64_t, std::uint64_t*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
};
using HashAlgorithm = Stub<IHashAlgorithm2StandIn>;

// Counts its live objects; Initialize answers the status set for the class (instantiation) beforehand.
template <int Tag>
class Counted : public Receiver {
 public:
  static inline std::atomic<int> live{0};
  static inline std::atomic<NTSTATUS> initializeStatus{STATUS_SUCCESS};
  static inline std::atomic<int> initializeCalls{0};
  static constexpr std::uint32_t kMagic = 0x51C0FFEE;

  explicit Counted(void* context) : Receiver(context) { live.fetch_add(1); }
  ~Counted() override {
    magic = 0;
    live.fetch_sub(1);
  }
  NTSTATUS Initialize() {
    initializeCalls.fetch_add(1);
    return initializeStatus.load();
  }
  std::atomic<std::uint32_t> magic{kMagic};
};

}  // namespace TestComponents

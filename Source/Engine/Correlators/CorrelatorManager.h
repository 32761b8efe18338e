#pragma once
// The correlation engine component: keys each routed event into a configured correlator by a tuple
// of its fields, keeps one instance per tuple, advances it, and throws the events its actions build.
// One per process (class 0x402); configured by one blob; answers state queries; receives timer
// expirations from its timer.

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Engine/Correlators/Containers.h"
#include "Source/Engine/Correlators/CorrelatorQuery.h"
#include "Source/Engine/Correlators/LocalContext.h"
#include "Source/Engine/Correlators/TableProcessing.h"
#include "Source/Engine/Correlators/Timer.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Correlators {

// Internal: the call leaves no instance behind.
constexpr NTSTATUS kStatusNoInstance = QvStatus(0xE005001D);

class CorrelatorManager : public QVComponent<IConfigurable2, IEventReceiver2, ICorrelatorQuery> {
 public:
  explicit CorrelatorManager(void* context);
  ~CorrelatorManager() override;

  // Starts the timer and the container registry.
  NTSTATUS Initialize();

  // The class-table factory: the process's manager, made on first use.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  // Answers 1000, 1012, 1015 and 33000; any other id gives 0xC00000BB and a null result.
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override {
    const NTSTATUS status = QVComponent::QueryInterface(iid, out);
    return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
  }

  // IConfigurable2. The blob is checked whole here (header, then every count and index).
  NTSTATUS PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context,
                                   IEventBus* bus) override;
  NTSTATUS SetConfiguration(const std::uint8_t* data, std::uint64_t size, void* context) override;
  void CancelSetConfiguration() override { ReleasePreparedBus(); }

  // IEventReceiver2: `parameter` is the route key, id << 20 | lookup << 12 | input.
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t parameter) override;

  // ICorrelatorQuery.
  NTSTATUS GetState(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup, std::uint16_t count,
                    const _COR_FIELD* fields, std::uint16_t* state) override;
  NTSTATUS GetAccumulator(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                          std::uint16_t count, const _COR_FIELD* fields, std::uint32_t index,
                          std::uint64_t* value) override;
  NTSTATUS GetTableData(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                        std::uint16_t count, const _COR_FIELD* fields, std::uint32_t slot, std::uint32_t dimension,
                        std::uint16_t* fieldType, void** buffer, std::uint32_t* length) override;
  NTSTATUS GetTableExists(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                          std::uint16_t count, const _COR_FIELD* fields, std::uint8_t* exists) override;

  // Where timer expirations, which arrive without a bus, find one: `lookup(context, ...)`, by default the
  // process's current bus. The manager keeps no reference to a bus between calls, since a bus holds the
  // manager as a receiver until it is released. Tests answer a stand-in bus through a look-up of their own.
  using BusLookup = NTSTATUS (*)(void* context, std::uint32_t iid, void** out);
  void SetBusLookup(BusLookup lookup, void* context) {
    busLookupContext_.store(context);
    busLookup_.store(lookup != nullptr ? lookup : &::GetEventBusByContext);
  }

  // Containers registered right now (tests).
  std::uint32_t ContainerCount() { return containers_ ? containers_->Count() : 0; }

 private:
  // A query's instance under its bucket lock; `read` runs while it is held.
  template <typename Read>
  NTSTATUS QueryInstance(std::uint64_t correlatorId, std::uint16_t lookup, std::uint16_t count,
                         const _COR_FIELD* fields, Read read);

  // The context of one call on `container` for the route `key`, without an event.
  _QV_LOCAL_CONTEXT LocalContext(Utils::LocalHeap* heap, const ConfigImage& image, _QV_CORRELATOR_CONTAINER* container,
                                 std::uint64_t key, IEventBus* bus, std::vector<IEvent*>* events);
  // Steps 3 to 6 of a call for a built key tuple (`hash` its bucket hash): instance table, then
  // wildcard tables.
  NTSTATUS Correlate(_QV_LOCAL_CONTEXT& local, TableContext& tables, _QV_CORRELATOR_TUPLE* tuple, std::uint32_t hash);
  NTSTATUS InstanceTableProcess(_QV_LOCAL_CONTEXT& local, TableContext& tables, _QV_CORRELATOR_TUPLE* tuple,
                                std::uint32_t hash, _QV_CORRELATOR_INSTANCE** instance, bool* isNew);
  void WildCardTableProcess(_QV_LOCAL_CONTEXT& local, TableContext& tables, _QV_CORRELATOR_INSTANCE* instance,
                            bool isNew, const _QV_CORRELATOR_TUPLE* tuple);
  // Throws the events the call's rollups built, handing each one's reference to the bus.
  static void ThrowEvents(IEventBus* bus, std::vector<IEvent*>& events);

  // The bus that `busLookup_` answers, with a reference; null when there is none.
  IEventBus* LookUpBus();
  void ReleasePreparedBus();

  static void TimerCallback(void* context, const _QV_EXPIRATION_ITEM* item);
  void ProcessTimer(const _QV_EXPIRATION_ITEM* item);
  static void RemoveTimers(void* context, _QV_CORRELATOR_INSTANCE* instance);

  std::unique_ptr<Timer> timer_;
  std::unique_ptr<Containers> containers_;
  // The bus of an accepted preparation, held only until its SetConfiguration or CancelSetConfiguration.
  std::atomic<IEventBus*> preparedBus_{nullptr};
  std::atomic<BusLookup> busLookup_{&::GetEventBusByContext};
  std::atomic<void*> busLookupContext_{nullptr};
};

using CorrelatorManagerClass = ActivatableClass<CorrelatorManager, kActivationSingleton>;

}  // namespace Correlators

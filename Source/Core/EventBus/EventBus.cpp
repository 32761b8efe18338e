#include "Source/Core/EventBus/EventBus.h"

#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/EventBus/ThrowContext.h"
#include "Source/Core/Events/FieldTypes.h"
#include "Source/Core/Sync/ThreadHolds.h"

namespace EventBus {

using namespace ConfigurationManager;

namespace {

constexpr std::uint32_t kContextPoolTag = PoolTag("EB00");
constexpr std::uint32_t kEntryPoolTag = PoolTag("QVqe");
constexpr std::uint32_t kPendingPoolTag = PoolTag("EBpc");

constexpr std::uint32_t kMaxSingletons = 0x1FFFFFFF;

// The owners' wait for their buses' other holders to have gone, one for the process: a drop may wake it
// after the bus itself is gone. Never destroyed: threads still running at exit may drop references.
std::mutex& OwnerWaitLock() {
  static auto* const lock = new std::mutex;
  return *lock;
}
std::condition_variable& OthersLeft() {
  static auto* const changed = new std::condition_variable;
  return *changed;
}
// Receiver and filter counts are 16-bit in the blob, far below the sizes whose arrays would overflow.

long SystemLogicalProcessors() { return sysconf(_SC_NPROCESSORS_CONF); }
std::atomic<LogicalProcessorReader> logicalProcessorReader{&SystemLogicalProcessors};

std::atomic<std::uint32_t> queueEntryLimit{0};
std::atomic<OwnerWaitHook> ownerWaitHook{nullptr};
// Deliveries skipped by every bus of the process: the statistics show them.
std::atomic<std::uint64_t> skippedOfAllBuses{0};

// The tracing callback of a bus; it records nothing in this system.
void BusTracing(std::uint32_t, void*, void*, QV_RUNDOWN_REF*) {}

template <typename T>
std::unique_ptr<T[]> NewArray(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]());
}

template <typename I>
void ReleaseAndClear(I*& pointer) {
  if (pointer != nullptr) pointer->Release();
  pointer = nullptr;
}

}  // namespace

std::uint32_t MainQueueWorkerCount(long logicalProcessors) {
  if (logicalProcessors < 10) return 4;
  return static_cast<std::uint32_t>(logicalProcessors / 2);
}

void SetLogicalProcessorReader(LogicalProcessorReader reader) {
  logicalProcessorReader.store(reader != nullptr ? reader : &SystemLogicalProcessors);
}

void SetQueueEntryLimit(std::uint32_t limit) { queueEntryLimit.store(limit, std::memory_order_relaxed); }

void SetOwnerWaitHook(OwnerWaitHook hook) { ownerWaitHook.store(hook, std::memory_order_release); }

std::uint64_t EventBus::SkippedDeliveriesOfAllBuses() { return skippedOfAllBuses.load(std::memory_order_relaxed); }

void EventBus::CountSkippedDelivery() {
  skipped_.fetch_add(1, std::memory_order_relaxed);
  skippedOfAllBuses.fetch_add(1, std::memory_order_relaxed);
}

NTSTATUS RequestStart(SourceRecord& source) {
  if (source.startRequests.fetch_add(1) != 0) return source.startStatus;
  const NTSTATUS status = source.source != nullptr ? source.source->Start() : STATUS_INVALID_PARAMETER;
  source.startStatus = status;
  if (!NT_SUCCESS(status)) source.startRequests.fetch_sub(1);
  return status;
}

NTSTATUS RequestStop(SourceRecord& source) {
  if (source.startRequests.fetch_sub(1) != 1) return STATUS_SUCCESS;
  return source.source != nullptr ? source.source->Stop() : STATUS_SUCCESS;
}

NTSTATUS EventBus::CreateInstance(void* context, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  auto* bus = new (std::nothrow) EventBus(context);
  *out = bus != nullptr ? bus->AsComponent() : nullptr;
  return bus != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

EventBus::EventBus(void* context) : QVComponent(context) {}

EventBus::~EventBus() {
  // Normally finalized already, while its owner still held it: a throw that finalization waits out may
  // queue a delivery, and the reference that delivery takes must not bring a released bus back.
  Finalize();
  if (stopEventCreated_) QvCloseEvent(&stopEvent_);
}

void EventBus::DestroyOrDefer() {
  // Finalization waits out the throws under way on other threads, and those may still queue a
  // delivery that references the bus again: it runs with a reference of its own, so that the count
  // cannot reach zero twice.
  TakeReference();
  Finalize();
  // A throw holds no reference on the bus. Inside a dispatch of it on this thread the frames above
  // still read its tables and contexts once the callout returns: the outermost throw gives that
  // reference back once it has freed this thread's root. Elsewhere, including a queue's worker
  // (finalization detaches the worker it runs on), it goes at once.
  if (ThrowContext* root = roots_.Find(); root != nullptr) {
    root->hold = kDestroyBusHold;
    return;
  }
  if (DropReference() == 0) delete this;
}

void EventBus::WakeOwners() {
  // Through the lock: an owner either has not looked at its count yet (and will see the drop) or waits.
  { std::lock_guard guard(OwnerWaitLock()); }
  OthersLeft().notify_all();
}

bool EventBus::WaitForOnlyReference(std::uint64_t deadlineTicks) {
  Platform::Clock& clock = Platform::CurrentClock();
  waitingOwners.fetch_add(1, std::memory_order_seq_cst);
  bool last = false;
  {
    std::unique_lock guard(OwnerWaitLock());
    last = clock.WaitUntil(OthersLeft(), guard, deadlineTicks, [this] {
      if (references_.load(std::memory_order_seq_cst) == 1) return true;
      if (const OwnerWaitHook hook = ownerWaitHook.load(std::memory_order_acquire)) [[unlikely]]
        hook();
      return false;
    });
  }
  waitingOwners.fetch_sub(1, std::memory_order_seq_cst);
  return last;
}

NTSTATUS EventBus::QueryInterface(std::uint32_t iid, void** out) {
  const NTSTATUS status = QVComponent::QueryInterface(iid, out);
  if (NT_SUCCESS(status)) {
    // The reference it added went to the component base's count: it belongs to the bus's own.
    (void)ComponentBase::DropReference();
    TakeReference();
  }
  return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
}

// --- Metadata -----------------------------------------------------------------------------------

NTSTATUS EventBus::IsEventNeeded(_QV_EVENT_TYPE type) {
  return tables_.Find(type) != nullptr ? STATUS_QV_EVENT_NEEDED : STATUS_QV_EVENT_NOT_NEEDED;
}

NTSTATUS EventBus::FindManifestEvent(_QV_EVENT_TYPE type, EventEntry* out) const {
  if (!hasManifest_ || root_.eventEntryCount == 0) return STATUS_NOT_FOUND;
  std::uint32_t index = 0;
  if (!NT_SUCCESS(reader_.FindEventEntry(root_, type, &index))) return STATUS_NOT_FOUND;
  return NT_SUCCESS(reader_.ReadEventEntry(root_, index, out)) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS EventBus::GetEventFieldData(_QV_EVENT_TYPE type, std::uint16_t* count, const _EVENT_FIELD_DATA** fields) {
  if (count == nullptr || fields == nullptr) return STATUS_INVALID_PARAMETER;
  EventEntry entry;
  const NTSTATUS status = FindManifestEvent(type, &entry);
  if (!NT_SUCCESS(status)) return status;
  *count = entry.fieldCount;
  *fields = reinterpret_cast<const _EVENT_FIELD_DATA*>(entry.fields);
  return STATUS_SUCCESS;
}

const _FIELD_DATA* EventBus::GetFieldData(std::uint16_t fieldId) {
  if (!hasManifest_ || fieldId == 0 || fieldId >= root_.FieldCount()) return nullptr;
  return reinterpret_cast<const _FIELD_DATA*>(root_.fieldTable + std::size_t{fieldId} * kFieldTableEntryWords * 2);
}

NTSTATUS EventBus::GetEventTransmissionData(_QV_EVENT_TYPE type, std::uint8_t* first, std::uint8_t* second) {
  if (first == nullptr || second == nullptr) return STATUS_INVALID_PARAMETER;
  EventEntry entry;
  const NTSTATUS status = FindManifestEvent(type, &entry);
  if (!NT_SUCCESS(status)) return status;
  *first = entry.firstTransmission;
  *second = entry.secondTransmission;
  return STATUS_SUCCESS;
}

std::uint32_t EventBus::GetBaseFieldTypeSize(std::uint16_t fieldType) { return ::GetDataTypeSize(fieldType); }

NTSTATUS EventBus::GetFieldSizeByFieldId(std::uint16_t fieldId, std::uint32_t* size) {
  if (size == nullptr) return STATUS_INVALID_PARAMETER;
  const _FIELD_DATA* field = GetFieldData(fieldId);
  *size = field != nullptr ? ::GetDataTypeSize(field->FieldType) : 0;
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::GetFieldTypeByFieldId(std::uint16_t fieldId, std::uint16_t* type) {
  if (type == nullptr) return STATUS_INVALID_PARAMETER;
  const _FIELD_DATA* field = GetFieldData(fieldId);
  if (field == nullptr) {
    *type = kUnknownFieldType;
    return STATUS_QV_FIELD_NOT_IN_MANIFEST;
  }
  *type = field->FieldType;
  return STATUS_SUCCESS;
}

bool EventBus::IsOptionalField(IEvent* event, std::uint16_t fieldId) {
  if (event == nullptr) return false;
  EventEntry entry;
  if (!NT_SUCCESS(FindManifestEvent(event->GetEventType(), &entry))) return false;
  for (std::uint32_t i = 0; i < entry.fieldCount; ++i) {
    const FieldListEntry field = entry.Field(i);
    if (field.fieldId == fieldId) return (field.flags & kEventFieldOptional) != 0;
  }
  return false;
}

NTSTATUS EventBus::AddPerfData(_PERF_QUEUE_VALUES*) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS EventBus::HasPhasePassed(std::uint64_t, std::uint8_t*) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS EventBus::GetStopEvent(QV_EVENT** event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  *event = stopEventCreated_ ? &stopEvent_ : nullptr;
  return stopEventCreated_ ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

bool EventBus::IsBusStopping() { return stopping_.load(std::memory_order_acquire); }

NTSTATUS EventBus::GetModuleInformation(const UNICODE_STRING*, UNICODE_STRING** path, std::uint16_t* kind,
                                        std::uint32_t* flags) {
  if (path != nullptr) *path = nullptr;
  if (kind != nullptr) *kind = 0;
  if (flags != nullptr) *flags = 0;
  return STATUS_NOT_IMPLEMENTED;
}

// --- Initialisation -----------------------------------------------------------------------------

NTSTATUS EventBus::InitializeEventBus(Com::IComponentManager* manager, void* capability, void* context,
                                      const _EVENTBUS_CONFIGURATION* bus, std::uint32_t singletonCount,
                                      const _CONFIGURABLE* singletons, const _EVENT_INFO_MANIFEST* manifest,
                                      _AGENT_CONFIGURATION* agent) {
  const NTSTATUS status = Initialize(manager, capability, context, bus, singletonCount, singletons, manifest, agent);
  if (!NT_SUCCESS(status)) Finalize();
  return status;
}

NTSTATUS EventBus::Initialize(Com::IComponentManager* manager, void* capability, void* context,
                              const _EVENTBUS_CONFIGURATION* bus, std::uint32_t singletonCount,
                              const _CONFIGURABLE* singletons, const _EVENT_INFO_MANIFEST* manifest,
                              _AGENT_CONFIGURATION* agent) {
  // A bus is initialised once; a second attempt would start a second set of queues.
  if (finalized_ || initialized_) return STATUS_INVALID_PARAMETER;
  initialized_ = true;
  // 1. The dispatch tables, read through the blob's bounds: the description must be the root record's.
  if (agent == nullptr || bus == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* blob = reinterpret_cast<const std::uint8_t*>(agent);
  reader_ = ConfigReader(blob, ReadField<std::uint32_t>(blob, kHeaderSize));
  NTSTATUS status = reader_.ReadRoot(&root_);
  if (!NT_SUCCESS(status)) return status;
  description_ = reinterpret_cast<const std::uint8_t*>(bus);
  if (description_ != root_.record + kRootBusServiceCount) return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status = tables_.Build(reader_, root_))) return status;

  // 2. The agent configuration, the stop event and the manifest.
  agent_ = agent;
  if (!stopEventCreated_) {
    if (!NT_SUCCESS(status = QvInitializeEvent(&stopEvent_, true, false))) return status;
    stopEventCreated_ = true;
  }
  if (manifest == nullptr || reinterpret_cast<const std::uint8_t*>(manifest) != root_.record + kRootFieldTableWords) {
    return STATUS_INVALID_PARAMETER;
  }
  hasManifest_ = true;

  // 3, 4. Throw contexts and queues.
  if (!NT_SUCCESS(status = InitializeThrowContexts())) return status;
  if (!NT_SUCCESS(status = InitializeQueues())) return status;

  // 5. Configurable singletons, from the root record's own list.
  if (singletonCount > 0) {
    if (singletonCount > kMaxSingletons) return STATUS_INTEGER_OVERFLOW;
    if (singletonCount > root_.singletonCount || reinterpret_cast<const std::uint8_t*>(singletons) != root_.singletons)
      return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status = CreateSingletons(manager, capability, context, singletonCount))) return status;
  }
  // 6-9. Bus services, receivers, filters, event sources.
  if (!NT_SUCCESS(status = CreateServices(manager, capability, context))) return status;
  if (!NT_SUCCESS(status = CreateReceivers())) return status;
  if (!NT_SUCCESS(status = CreateFilters())) return status;
  if (!NT_SUCCESS(status = CreateSources())) return status;
  dispatching_.store(true, std::memory_order_release);
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::InitializeThrowContexts() {
  // One block: the context, its cursor stack, then the delivered, evaluated and result bitmaps.
  cursorCapacity_ = tables_.MaxCursorDepth();
  targetWords_ = (tables_.TargetCount() + 63) / 64;
  filterWords_ = (root_.filterCount + 63) / 64;
  std::size_t size = sizeof(ThrowContext);
  offsets_.cursors = size;
  const std::size_t cursorBytes = std::size_t{cursorCapacity_} * sizeof(Cursor);
  const std::size_t bitmapBytes = (std::size_t{targetWords_} + 2u * filterWords_) * sizeof(std::uint64_t);
  if (cursorBytes > std::numeric_limits<std::uint32_t>::max() - size ||
      bitmapBytes > std::numeric_limits<std::uint32_t>::max() - size - cursorBytes - 8) {
    return STATUS_INTEGER_OVERFLOW;
  }
  size += cursorBytes;
  size = (size + 7) & ~std::size_t{7};
  offsets_.delivered = size;
  offsets_.evaluated = offsets_.delivered + targetWords_ * sizeof(std::uint64_t);
  offsets_.results = offsets_.evaluated + filterWords_ * sizeof(std::uint64_t);
  size = offsets_.results + filterWords_ * sizeof(std::uint64_t);
  bitmapWords_ = targetWords_ + 2u * filterWords_;
  if (bitmapWords_ < kInlineBitmapWords) size = offsets_.delivered + kInlineBitmapWords * sizeof(std::uint64_t);
  contextSize_ = size;
  (void)ExInitializeLookasideListEx(&contextList_, nullptr, nullptr, NonPagedPool, 0, size, kContextPoolTag, 0);
  contextListReady_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::InitializeQueues() {
  (void)ExInitializeLookasideListEx(&entryList_, nullptr, nullptr, NonPagedPool, 0, sizeof(QueueEntry), kEntryPoolTag,
                                    0);
  const std::uint32_t limit = queueEntryLimit.load(std::memory_order_relaxed);
  QvSetLookasideListLimit(&entryList_, limit != 0 ? limit : kDefaultQueueEntryLimit);
  entryListReady_ = true;
  NTSTATUS status = mainQueue_.Start(MainQueueWorkerCount(logicalProcessorReader.load()()), &EventBus::ProcessQueueItem,
                                     this, &EventBus::SettleQueueWorker);
  if (!NT_SUCCESS(status)) return status;
  for (BusQueue& queue : asyncQueues_) {
    if (!NT_SUCCESS(status = queue.Start(1, &EventBus::ProcessAsyncEvent, this))) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::CreateSingletons(Com::IComponentManager* manager, void* capability, void* context,
                                    std::uint32_t count) {
  if (manager == nullptr) return STATUS_INVALID_PARAMETER;
  singletons_ = NewArray<IComponent*>(count);
  if (!singletons_) return STATUS_INSUFFICIENT_RESOURCES;
  singletonCount_ = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    ConfigurableEntry entry;
    NTSTATUS status = reader_.ReadSingleton(root_, i, &entry);
    if (!NT_SUCCESS(status)) return status;
    IComponent* component = nullptr;
    status = manager->CreateInstanceWithLicense(capability, context, entry.entry.classId, IComponent::kInterfaceId,
                                                reinterpret_cast<void**>(&component));
    if (!NT_SUCCESS(status)) return status;
    singletons_[i] = component;
    if (!NT_SUCCESS(status = ConfigureComponent(component, entry.record, entry.recordSize))) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::CreateServices(Com::IComponentManager* manager, void* capability, void* context) {
  if (root_.busServiceCount == 0) return STATUS_SUCCESS;
  if (manager == nullptr) return STATUS_INVALID_PARAMETER;
  services_ = NewArray<ServiceRecord>(root_.busServiceCount);
  if (!services_) return STATUS_INSUFFICIENT_RESOURCES;
  serviceCount_ = root_.busServiceCount;
  for (std::uint32_t i = 0; i < serviceCount_; ++i) {
    BusServiceEntry entry;
    NTSTATUS status = reader_.ReadBusService(root_, i, &entry);
    if (!NT_SUCCESS(status)) return status;
    ServiceRecord& service = services_[i];
    service.classId = entry.classId;
    service.interfaceId = entry.interfaceId;
    status = manager->CreateInstanceWithLicense(capability, context, entry.classId, IComponent::kInterfaceId,
                                                reinterpret_cast<void**>(&service.component));
    if (status != STATUS_SUCCESS) {
      ReleaseAndClear(service.component);
      return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = service.component->QueryInterface(entry.interfaceId, reinterpret_cast<void**>(&service.interface));
    if (!NT_SUCCESS(status)) {
      ReleaseAndClear(service.component);
      service.interface = nullptr;
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::CreateReceivers() {
  receivers_ = NewArray<ReceiverRecord>(root_.receiverCount);
  if (!receivers_) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t i = 0; i < root_.receiverCount; ++i) {
    ConfigurableEntry entry;
    NTSTATUS status = reader_.ReadReceiver(root_, i, &entry);
    if (!NT_SUCCESS(status)) return status;
    IComponent* component = nullptr;
    if (!NT_SUCCESS(status = Instantiate(entry, IComponent::kInterfaceId, reinterpret_cast<void**>(&component))))
      return status;
    ReceiverRecord& record = receivers_[i];
    record.classId = entry.entry.classId;
    status = component->QueryInterface(IEventReceiver2::kInterfaceId, reinterpret_cast<void**>(&record.receiver2));
    if (!NT_SUCCESS(status)) {
      record.receiver2 = nullptr;
      status = component->QueryInterface(IEventReceiver::kInterfaceId, reinterpret_cast<void**>(&record.receiver));
      if (!NT_SUCCESS(status)) record.receiver = nullptr;
    }
    component->Release();
    receiverCount_ = i + 1;
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::CreateFilters() {
  if (filterCount_ > 0) return STATUS_INVALID_PARAMETER;
  filters_ = NewArray<FilterRecord>(root_.filterCount);
  if (!filters_) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t i = 0; i < root_.filterCount; ++i) {
    ConfigurableEntry entry;
    NTSTATUS status = reader_.ReadFilter(root_, i, &entry);
    if (!NT_SUCCESS(status)) return status;
    filters_[i].classId = entry.entry.classId;
    status = Instantiate(entry, IFilter::kInterfaceId, reinterpret_cast<void**>(&filters_[i].filter));
    if (!NT_SUCCESS(status)) return status;
    filterCount_ = i + 1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::CreateSources() {
  if (sourceCount_ > 0) return STATUS_INVALID_PARAMETER;
  sources_ = NewArray<SourceRecord>(root_.sourceCount);
  if (!sources_) return STATUS_INSUFFICIENT_RESOURCES;
  for (std::uint32_t i = 0; i < root_.sourceCount; ++i) {
    ConfigurableEntry entry;
    NTSTATUS status = reader_.ReadSource(root_, i, &entry.entry);
    if (NT_SUCCESS(status)) {
      sources_[i].classId = entry.entry.classId;
      status =
          Instantiate(entry, EventSource::IEventSource::kInterfaceId, reinterpret_cast<void**>(&sources_[i].source));
    }
    if (!NT_SUCCESS(status)) {
      for (std::uint32_t k = 0; k < i; ++k) ReleaseAndClear(sources_[k].source);
      sourceCount_ = 0;
      return status;
    }
    sourceCount_ = i + 1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::Instantiate(const ConfigurableEntry& entry, std::uint32_t iid, void** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  IComponent* component = nullptr;
  NTSTATUS status = Com::CreateClassInstance(ContextImpl(), entry.entry.classId, IComponent::kInterfaceId,
                                             reinterpret_cast<void**>(&component));
  if (!NT_SUCCESS(status)) return status;
  status = ConfigureComponent(component, entry.record, entry.recordSize);
  if (NT_SUCCESS(status) && entry.entry.serviceReferenceCount > 0) {
    IInterfaceReceiver* receiver = nullptr;
    status = component->QueryInterface(IInterfaceReceiver::kInterfaceId, reinterpret_cast<void**>(&receiver));
    for (std::uint32_t i = 0; NT_SUCCESS(status) && i < entry.entry.serviceReferenceCount; ++i) {
      const std::uint16_t index = entry.entry.ServiceReference(i);
      if (index >= serviceCount_) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      const ServiceRecord& service = services_[index];
      status = receiver->ReceiveInterface(service.classId, service.interfaceId, service.interface);
    }
    if (receiver != nullptr) receiver->Release();
  }
  if (NT_SUCCESS(status)) {
    status = component->QueryInterface(iid, out);
    if (!NT_SUCCESS(status)) *out = nullptr;
  }
  component->Release();
  return status;
}

NTSTATUS EventBus::ConfigureComponent(IComponent* component, const std::uint8_t* data, std::uint64_t size) {
  // The record's links point elsewhere in this bus's blob; a component reads them through this reader.
  const ConfigurationManager::ApplyingConfigurationScope applying(reader_);
  IConfigContextReceiver* contextReceiver = nullptr;
  IConfigurable2* configurable2 = nullptr;
  if (!NT_SUCCESS(component->QueryInterface(IConfigContextReceiver::kInterfaceId,
                                            reinterpret_cast<void**>(&contextReceiver)))) {
    contextReceiver = nullptr;
  }
  auto releaseKept = [&] {
    ReleaseAndClear(contextReceiver);
    ReleaseAndClear(configurable2);
  };
  const bool hasData = data != nullptr && size > 0;
  if (hasData) {
    NTSTATUS status = component->QueryInterface(IConfigurable2::kInterfaceId, reinterpret_cast<void**>(&configurable2));
    if (NT_SUCCESS(status)) {
      status = configurable2->PrepareSetConfiguration(data, size, ContextImpl(), this);
    } else {
      configurable2 = nullptr;
      IConfigurable* configurable = nullptr;
      status = component->QueryInterface(IConfigurable::kInterfaceId, reinterpret_cast<void**>(&configurable));
      if (NT_SUCCESS(status)) {
        status = configurable->SetConfiguration(data, size);
        configurable->Release();
      }
    }
    if (!NT_SUCCESS(status)) {
      releaseKept();
      return status;
    }
  }
  if (contextReceiver == nullptr && configurable2 == nullptr) return STATUS_SUCCESS;
  auto* record =
      static_cast<PendingConfiguration*>(AllocatePool(PagedPool, sizeof(PendingConfiguration), kPendingPoolTag));
  if (record == nullptr) {
    if (configurable2 != nullptr) configurable2->CancelSetConfiguration();
    releaseKept();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *record = {pending_, contextReceiver, configurable2, configurable2 != nullptr ? data : nullptr, size};
  pending_ = record;
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::NotifyComponents(std::uint8_t commit) {
  // A record's links point elsewhere in this bus's blob, as when it was prepared.
  const ConfigurationManager::ApplyingConfigurationScope applying(reader_);
  while (pending_ != nullptr) {
    PendingConfiguration* record = pending_;
    pending_ = record->next;
    if (record->contextReceiver != nullptr) {
      if (commit) record->contextReceiver->SetConfigContext(ContextImpl());
      record->contextReceiver->Release();
    }
    if (record->configurable2 != nullptr) {
      if (commit) {
        (void)record->configurable2->SetConfiguration(record->data, record->size, ContextImpl());
      } else {
        record->configurable2->CancelSetConfiguration();
      }
      record->configurable2->Release();
    }
    FreePool(record, kPendingPoolTag);
  }
  return STATUS_SUCCESS;
}

// --- Life cycle ---------------------------------------------------------------------------------

NTSTATUS EventBus::Activate() {
  for (std::uint32_t i = 0; i < sourceCount_; ++i) (void)RequestStart(sources_[i]);
  if (tracing_ == nullptr && !NT_SUCCESS(RegisterCallback(QV_CALLBACK_KEY_BUS_TRACING, &BusTracing, this, &tracing_))) {
    tracing_ = nullptr;
  }
  active_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::Deactivate() {
  if (tracing_ != nullptr) {
    UnregisterCallback(tracing_);
    tracing_ = nullptr;
  }
  if (active_) {
    for (std::uint32_t i = 0; i < sourceCount_; ++i) {
      if (NT_SUCCESS(sources_[i].startStatus) && sources_[i].startRequests.load() > 0) (void)RequestStop(sources_[i]);
    }
  }
  active_ = false;
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::SetActive() {
  setActive_ = true;
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::PrepareToFinalize() {
  if (stopEventCreated_) QvSetEvent(&stopEvent_);
  stopping_.store(true, std::memory_order_release);
  // A thread waiting for room on this bus gives up: finalization waits out its throw.
  WakeRoomWaiters();
  return STATUS_SUCCESS;
}

NTSTATUS EventBus::Finalize() {
  if (finalized_) return STATUS_SUCCESS;
  finalized_ = true;
  dispatching_.store(false, std::memory_order_release);
  // 1. Stop the sources, or cancel configurations that were never committed (any left after a stop
  // are cancelled too, so none is leaked).
  if (active_) (void)Deactivate();
  (void)NotifyComponents(false);
  // Throws that began before the flag was cleared still read the tables, push on the queues and
  // deliver to the components: wait until they have returned. Finalized from a receiver of its own
  // dispatch, this thread gives up its own hold first (it cannot wait for itself) and waits for the
  // other threads' throws all the same.
  if (ThrowContext* own = roots_.Find(); own != nullptr) {
    GiveThrowHold(own->hold);
    own->hold = kNoHold;
  }
  QvWaitForRundownRelease(&throws_);
  QvThreadHolds::WaitOut(this);
  // 2. The queues: their threads stop and the items left are released undelivered.
  for (BusQueue& queue : asyncQueues_) queue.Destroy();
  mainQueue_.Destroy();
  if (entryListReady_) ExDeleteLookasideListEx(&entryList_);
  entryListReady_ = false;
  // 3. Throw contexts.
  if (contextListReady_) ExDeleteLookasideListEx(&contextList_);
  contextListReady_ = false;
  setActive_ = false;
  // 4. The components, sources first. Only now: queue entries hold no reference on their receivers,
  // and the workers joined above were the last to deliver through these records, but for this thread
  // when it is a worker finalizing from inside a queued delivery.
  KeepDeliveringReceiver();
  ReleaseComponents();
  // 5. The stop event stays until the bus is destroyed: other threads may still be reading it.
  return STATUS_SUCCESS;
}

void EventBus::ReleaseComponents() {
  for (std::uint32_t i = 0; i < sourceCount_; ++i) ReleaseAndClear(sources_[i].source);
  sources_.reset();
  sourceCount_ = 0;
  for (std::uint32_t i = 0; i < filterCount_; ++i) ReleaseAndClear(filters_[i].filter);
  filters_.reset();
  filterCount_ = 0;
  for (std::uint32_t i = 0; i < receiverCount_; ++i) {
    ReleaseAndClear(receivers_[i].receiver);
    ReleaseAndClear(receivers_[i].receiver2);
  }
  receivers_.reset();
  receiverCount_ = 0;
  for (std::uint32_t i = 0; i < serviceCount_; ++i) {
    ReleaseAndClear(services_[i].interface);
    ReleaseAndClear(services_[i].component);
  }
  services_.reset();
  serviceCount_ = 0;
  for (std::uint32_t i = 0; i < singletonCount_; ++i) ReleaseAndClear(singletons_[i]);
  singletons_.reset();
  singletonCount_ = 0;
}

}  // namespace EventBus

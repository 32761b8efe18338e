#include "Source/Core/Filters/BlockAndWaitFilter.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Core/EventBus/IEventBus.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Filters/BlockingContexts.h"
#include "Source/Core/Sync/ThreadIdentity.h"

namespace Filter {

namespace {

constexpr std::uint32_t kConfigurationVersion = 1;
constexpr std::uint64_t kConfigurationSize = 8;

std::uint16_t BaseIdOf(IEvent* event) { return static_cast<std::uint16_t>(event->GetEventType() & 0xFFFF); }

// A scalar field as an unsigned 64-bit value, read with the size the manifest gives its type.
bool ReadScalar(IEventBus* bus, IEvent* event, std::uint16_t fieldId, std::uint64_t* value) {
  const void* stored = event->GetFieldPointer(fieldId);
  if (stored == nullptr) return false;
  std::uint32_t size = 0;
  (void)bus->GetFieldSizeByFieldId(fieldId, &size);
  if (size == 0 || size > sizeof *value) return false;
  *value = 0;
  std::memcpy(value, stored, size);  // little-endian: the low bytes
  return true;
}

// Sets a scalar field from a 64-bit value (the populator copies the manifest's size of it).
NTSTATUS SetScalar(IPopulateEvent* populator, std::uint16_t fieldId, std::uint64_t value) {
  return populator->SetFieldData(fieldId, &value);
}

// A populator in the configuration of the bus that delivers the event. The filter is one per process
// and outlives the configuration it was first created in: after a reload it serves the new bus, and its
// own context names a configuration that may be gone.
NTSTATUS NewPopulator(_QV_EVENT_TYPE type, IEventBus* bus, InterfacePtr<IPopulateEvent>* out) {
  NTSTATUS status = Com::CreateClassInstance(bus->GetConfigurationContext(), ClassIds::kPopulateEvent,
                                             IPopulateEvent::kInterfaceId, out->Receive());
  if (!NT_SUCCESS(status)) return status;
  return (*out)->SetEventType(type, bus);
}

}  // namespace

BlockAndWaitFilter::BlockAndWaitFilter(void* context) : QVComponent(context) { InitializeListHead(&pending_); }

BlockAndWaitFilter::~BlockAndWaitFilter() = default;

NTSTATUS BlockAndWaitFilter::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<BlockAndWaitFilter, kActivationSingleton>::CreateInstance(context, out);
}

NTSTATUS BlockAndWaitFilter::QueryInterface(std::uint32_t iid, void** out) {
  const NTSTATUS status = QVComponent::QueryInterface(iid, out);
  return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
}

NTSTATUS BlockAndWaitFilter::SetConfiguration(const std::uint8_t* data, std::uint64_t size) {
  if (data == nullptr || size < kConfigurationSize) return STATUS_QV_BAD_FILTER_CONFIGURATION;
  std::uint32_t version, wait;
  std::memcpy(&version, data, sizeof version);
  std::memcpy(&wait, data + 4, sizeof wait);
  if (version != kConfigurationVersion) return STATUS_QV_BAD_FILTER_CONFIGURATION;
  waitMilliseconds_.store(wait, std::memory_order_relaxed);
  return STATUS_SUCCESS;
}

BlockAndWaitCounters BlockAndWaitFilter::Counters() const {
  return {answersReceived_.load(), answersMatched_.load(), answersUnmatched_.load(), evaluations_.load(),
          answeredInTime_.load(),  timedOut_.load(),       blocked_.load(),          allowed_.load()};
}

void BlockAndWaitFilter::Remove(WaitContext* wait) {
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    writer_.store(QvCurrentThreadId(), std::memory_order_relaxed);
    RemoveEntryList(&wait->link);
    writer_.store(0, std::memory_order_relaxed);
  }
  QvCloseEvent(&wait->answered);
}

NTSTATUS BlockAndWaitFilter::ThrowQuery(IEventBus* bus, IEvent* event, std::uint64_t waitId,
                                        std::uint32_t blockingClassId) {
  InterfacePtr<IPopulateEvent> query;
  NTSTATUS status = NewPopulator(kProcessStartPolicyQueryType, bus, &query);
  if (!NT_SUCCESS(status)) return status;
  for (std::uint16_t field :
       {kFieldTargetProcessId, kFieldFileIdentifier, kFieldSha256HashData, kFieldMd5HashData, kFieldTargetFileName}) {
    const void* value = event->GetFieldPointer(field);
    if (value == nullptr) return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status = query->SetFieldData(field, value))) return status;
  }
  if (!NT_SUCCESS(status = SetScalar(query.Get(), kFieldWaitId, waitId))) return status;
  if (!NT_SUCCESS(status = SetScalar(query.Get(), kFieldFilterId, 0))) return status;
  if (blockingClassId != 0 && !NT_SUCCESS(status = SetScalar(query.Get(), kFieldBlockingClassId, blockingClassId)))
    return status;
  IEvent* completed = nullptr;
  if (!NT_SUCCESS(status = query->EventCompleted(&completed))) return status;
  bus->QVThrowImmediate(completed);  // takes the reference
  return STATUS_SUCCESS;
}

void BlockAndWaitFilter::ThrowTimeout(IEventBus* bus, std::uint64_t processId, std::uint32_t blockingClassId) {
  InterfacePtr<IPopulateEvent> timeout;
  if (!NT_SUCCESS(NewPopulator(kTimeoutEventType, bus, &timeout))) return;
  if (!NT_SUCCESS(SetScalar(timeout.Get(), kFieldContextProcessId, processId)) ||
      !NT_SUCCESS(SetScalar(timeout.Get(), kFieldFacility, ClassIds::kBlockAndWaitFilter)) ||
      (blockingClassId != 0 && !NT_SUCCESS(SetScalar(timeout.Get(), kFieldFacilityContext, blockingClassId)))) {
    return;
  }
  IEvent* completed = nullptr;
  if (NT_SUCCESS(timeout->EventCompleted(&completed))) bus->QVThrowImmediate(completed);
}

bool BlockAndWaitFilter::EvaluateFilter(_EVENTBUS_CONTEXT* context, IEvent* event) {
  evaluations_.fetch_add(1, std::memory_order_relaxed);
  if (context == nullptr || context->Bus == nullptr || event == nullptr) return false;
  if (BaseIdOf(event) != kPreBlockFileContextBaseId) return false;
  IEventBus* bus = context->Bus;
  std::uint64_t processId = 0, handle = 0;
  if (!ReadScalar(bus, event, kFieldTargetProcessId, &processId) ||
      !ReadScalar(bus, event, kFieldBlockingContext, &handle) || handle == 0) {
    return false;
  }
  // The handle came with the event: only a context this process registered gives a class id.
  const std::uint32_t blockingClassId = BlockingClassIdOfHandle(handle);

  WaitContext wait{};
  if (!NT_SUCCESS(QvInitializeEvent(&wait.answered, true, false))) return false;
  wait.waitId = waitIds_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    writer_.store(QvCurrentThreadId(), std::memory_order_relaxed);
    InsertTailList(&pending_, &wait.link);
    writer_.store(0, std::memory_order_relaxed);
  }
  if (!NT_SUCCESS(ThrowQuery(bus, event, wait.waitId, blockingClassId))) {
    Remove(&wait);
    return false;
  }
  const NTSTATUS waited =
      QvWaitForEvent(&wait.answered, static_cast<std::int32_t>(waitMilliseconds_.load() & 0x7FFFFFFF));
  bool answer = false;
  if (waited == STATUS_TIMEOUT) {
    timedOut_.fetch_add(1, std::memory_order_relaxed);
    Remove(&wait);
    ThrowTimeout(bus, processId, blockingClassId);
    return false;
  }
  if (NT_SUCCESS(waited)) {
    answeredInTime_.fetch_add(1, std::memory_order_relaxed);
    answer = wait.verdict.load(std::memory_order_acquire) != 0;
    (answer ? blocked_ : allowed_).fetch_add(1, std::memory_order_relaxed);
  }
  Remove(&wait);
  return answer;
}

NTSTATUS BlockAndWaitFilter::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  answersReceived_.fetch_add(1, std::memory_order_relaxed);
  if (context == nullptr || context->Bus == nullptr || event == nullptr) return STATUS_SUCCESS;
  if (BaseIdOf(event) != kBwfResponseBaseId) return STATUS_SUCCESS;
  std::uint64_t waitId = 0, filterId = 0, result = 0;
  if (!ReadScalar(context->Bus, event, kFieldWaitId, &waitId) ||
      !ReadScalar(context->Bus, event, kFieldFilterId, &filterId) ||
      !ReadScalar(context->Bus, event, kFieldQueryResult, &result)) {
    return STATUS_SUCCESS;
  }
  // Set under the read lock: the waiter removes (and closes) its context only under the write lock.
  std::shared_lock<std::shared_mutex> guard(lock_);
  for (LIST_ENTRY* at = pending_.Flink; at != &pending_; at = at->Flink) {
    auto* wait = reinterpret_cast<WaitContext*>(reinterpret_cast<char*>(at) - offsetof(WaitContext, link));
    if (wait->waitId != waitId) continue;
    wait->verdict.store(result != 0 ? 1 : 0, std::memory_order_release);
    QvSetEvent(&wait->answered);
    answersMatched_.fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
  }
  answersUnmatched_.fetch_add(1, std::memory_order_relaxed);
  return STATUS_SUCCESS;
}

}  // namespace Filter

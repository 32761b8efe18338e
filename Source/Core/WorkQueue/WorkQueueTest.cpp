#include "Source/Core/WorkQueue/WorkQueueTest.h"

#include <algorithm>
#include <new>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Events/PopulateEvent.h"

namespace WorkQueue {

namespace {

// Field ids of the request and the reply.
constexpr std::uint16_t kFieldStatus = 4;
constexpr std::uint16_t kFieldFlags = 5;
constexpr std::uint16_t kFieldLength = 37;
constexpr std::uint16_t kFieldId = 47;
constexpr std::uint16_t kFieldSessionId = 134;
constexpr std::uint16_t kFieldParameter1 = 144;
constexpr std::uint16_t kFieldInterfaceIndex = 298;
constexpr std::uint16_t kFieldTimeout = 593;

constexpr std::uint32_t kOperationCreate = 1;
constexpr std::uint32_t kOperationActivate = 2;
constexpr std::uint32_t kOperationRelease = 3;
constexpr std::uint32_t kOperationCancel = 4;
constexpr std::uint32_t kOperationForget = 5;

constexpr std::uint32_t kKindCounting = 1;
constexpr std::uint32_t kKindWaiting = 2;
constexpr std::uint32_t kKindRearming = 3;

// A batch is built in one request; more items than this is a malformed request, not a workload.
constexpr std::uint32_t kMaximumBatchLength = 0x10000;

constexpr std::uint64_t kWaitingTicks = Platform::TicksFromSeconds(10);
constexpr std::uint32_t kRearmDelayMilliseconds = 2000;
constexpr std::uint32_t kRearmRuns = 3;

// The value of an unsigned field whatever its stored width; nothing when absent or not a plain
// unsigned width.
std::optional<std::uint64_t> ReadUnsigned(IEventBus* bus, IEvent* event, std::uint16_t fieldId) {
  const void* value = event->GetFieldPointer(fieldId);
  if (value == nullptr) return std::nullopt;
  std::uint32_t size = 0;
  if (!NT_SUCCESS(bus->GetFieldSizeByFieldId(fieldId, &size))) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  switch (size) {
    case 1:
      return ConfigurationManager::ReadField<std::uint8_t>(bytes, 0);
    case 2:
      return ConfigurationManager::ReadField<std::uint16_t>(bytes, 0);
    case 4:
      return ConfigurationManager::ReadField<std::uint32_t>(bytes, 0);
    case 8:
      return ConfigurationManager::ReadField<std::uint64_t>(bytes, 0);
    default:
      return std::nullopt;
  }
}

std::optional<std::uint32_t> Narrow(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

struct WorkQueueTest::Request {
  std::uint32_t flags;
  std::uint32_t sessionId;
  std::optional<std::uint32_t> timeout;
  std::optional<std::uint64_t> parameter1;
  std::optional<std::uint32_t> id;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> interfaceIndex;
};

WorkQueueTest::WorkQueueTest(void* context) : QVComponent<IEventReceiver>(context) {}

WorkQueueTest::~WorkQueueTest() {
  {
    std::lock_guard guard(waitLock_);
    stopping_ = true;
  }
  waitWake_.notify_all();
  for (Batch* batch : allBatches_) {
    for (Item* item : batch->items) {
      if (item != nullptr) ReleaseItem(item);
    }
    delete batch;
  }
  if (queue_ != nullptr) queue_->Release();
}

NTSTATUS WorkQueueTest::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<WorkQueueTest, kActivationPagedInitialize>::CreateInstance(context, out);
}

NTSTATUS WorkQueueTest::Initialize() { return OpenQueue(&queue_); }

NTSTATUS WorkQueueTest::OpenQueue(IWorkQueue** queue) {
  return Com::CreateClassInstance(GetConfigurationContext(), ClassIds::kWorkQueuePassive, IWorkQueue::kInterfaceId,
                                  reinterpret_cast<void**>(queue));
}

NTSTATUS WorkQueueTest::ProcessEvent(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint32_t) {
  if (context == nullptr || context->Bus == nullptr || event == nullptr) return STATUS_SUCCESS;
  if ((event->GetEventType() & 0xFFFF) != kWorkQueueTestRequestBaseId) return STATUS_SUCCESS;
  IEventBus* bus = context->Bus;
  const auto flags = Narrow(ReadUnsigned(bus, event, kFieldFlags));
  const auto sessionId = Narrow(ReadUnsigned(bus, event, kFieldSessionId));
  if (!flags || !sessionId) return STATUS_SUCCESS;
  const Request request{*flags,
                        *sessionId,
                        Narrow(ReadUnsigned(bus, event, kFieldTimeout)),
                        ReadUnsigned(bus, event, kFieldParameter1),
                        Narrow(ReadUnsigned(bus, event, kFieldId)),
                        Narrow(ReadUnsigned(bus, event, kFieldLength)),
                        Narrow(ReadUnsigned(bus, event, kFieldInterfaceIndex))};

  std::lock_guard guard(lock_);
  switch (request.flags) {
    case kOperationCreate:
      CreateBatch(bus, request);
      break;
    case kOperationActivate:
    case kOperationRelease:
    case kOperationCancel:
      ActOnRange(bus, request);
      break;
    case kOperationForget:
      // The batch stays (its items may be scheduled or running); only its id is no longer known.
      if (request.parameter1) batches_.erase(*request.parameter1);
      Reply(bus, kOperationForget, STATUS_SUCCESS, request.sessionId, std::nullopt);
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

void WorkQueueTest::CreateBatch(IEventBus* bus, const Request& request) {
  const std::uint32_t length = request.length.value_or(1);
  if (length > kMaximumBatchLength) {
    Reply(bus, kOperationCreate, STATUS_INVALID_PARAMETER, request.sessionId, std::nullopt);
    return;
  }
  const std::uint32_t kind = request.interfaceIndex.value_or(kKindCounting);
  PQV_WORK_HANDLE_ROUTINE routine = nullptr;
  switch (kind) {
    case kKindCounting:
      routine = &CountingRoutine;
      break;
    case kKindWaiting:
      routine = &WaitingRoutine;
      break;
    case kKindRearming:
      routine = &RearmingRoutine;
      break;
    default:
      break;  // no item of an unknown kind is made: the batch stays empty
  }

  auto* batch = new (std::nothrow) Batch{nextBatchId_, bus, request.sessionId, {}};
  if (batch == nullptr) {
    Reply(bus, kOperationCreate, STATUS_INSUFFICIENT_RESOURCES, request.sessionId, std::nullopt);
    return;
  }
  ++nextBatchId_;
  allBatches_.push_back(batch);
  batches_[batch->id] = batch;
  batch->items.reserve(routine != nullptr ? length : 0);

  NTSTATUS status = STATUS_SUCCESS;
  for (std::uint32_t i = 0; routine != nullptr && i < length; ++i) {
    auto* item = new (std::nothrow) Item{batch, this, kind};
    NTSTATUS created = STATUS_INSUFFICIENT_RESOURCES;
    if (item != nullptr)
      created = queue_->CreateWorkItem(routine, nullptr, reinterpret_cast<std::uint64_t>(item), &item->handle);
    if (!NT_SUCCESS(created)) {
      delete item;
      // The batch keeps floor(i / 10) * 8 of the items made so far; the rest are released.
      const std::uint32_t keep = i / 10 * 8;
      for (std::uint32_t j = keep; j < i; ++j) ReleaseItem(batch->items[j]);
      batch->items.resize(keep);
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    batch->items.push_back(item);
  }
  batch->size = static_cast<std::uint32_t>(batch->items.size());
  Reply(bus, kOperationCreate, status, request.sessionId, batch->id);
}

void WorkQueueTest::ActOnRange(IEventBus* bus, const Request& request) {
  const std::uint32_t operation = request.flags;
  const NTSTATUS missing = operation == kOperationRelease ? STATUS_INVALID_ADDRESS : STATUS_UNSUCCESSFUL;
  const auto found = request.parameter1 ? batches_.find(*request.parameter1) : batches_.end();
  NTSTATUS status = STATUS_SUCCESS;
  if (found == batches_.end()) {
    status = missing;
  } else {
    Batch* batch = found->second;
    const std::size_t count = batch->items.size();
    std::size_t first = request.id.value_or(0);
    if (first >= count) first = 0;
    const std::size_t end = request.length ? std::min<std::size_t>(count, first + *request.length) : count;
    for (std::size_t i = first; i < end && NT_SUCCESS(status); ++i) {
      Item* item = batch->items[i];
      if (item == nullptr) {
        status = missing;
      } else if (operation == kOperationActivate) {
        status = queue_->ActivateWorkItem(item->handle, request.timeout.value_or(0));
      } else if (operation == kOperationCancel) {
        status = queue_->CancelWorkItem(item->handle);
      } else {
        ReleaseItem(item);
        batch->items[i] = nullptr;
      }
    }
  }
  const std::optional<std::uint64_t> batchId = request.parameter1 ? request.parameter1 : std::optional<std::uint64_t>{};
  // A release is answered only when it succeeded.
  if (operation != kOperationRelease || NT_SUCCESS(status)) {
    Reply(bus, operation, status, request.sessionId, batchId);
  }
}

void WorkQueueTest::ReleaseItem(Item* item) {
  queue_->ReleaseWorkItem(item->handle);
  delete item;
}

void WorkQueueTest::Reply(IEventBus* bus, std::uint32_t flags, NTSTATUS status, std::uint32_t sessionId,
                          std::optional<std::uint64_t> batchId) {
  IPopulateEvent* populator = nullptr;
  if (!NT_SUCCESS(Events::PopulateEvent::CreatePopulator(GetConfigurationContext(), &populator))) return;
  const std::uint32_t statusValue = static_cast<std::uint32_t>(status);
  IEvent* reply = nullptr;
  NTSTATUS built = populator->SetEventType(kWorkQueueTestReplyType, bus);
  if (NT_SUCCESS(built)) built = populator->SetFieldData(kFieldStatus, &statusValue);
  if (NT_SUCCESS(built)) built = populator->SetFieldData(kFieldFlags, &flags);
  if (NT_SUCCESS(built)) built = populator->SetFieldData(kFieldSessionId, &sessionId);
  if (NT_SUCCESS(built) && batchId) built = populator->SetFieldData(kFieldParameter1, &*batchId);
  if (NT_SUCCESS(built)) built = populator->EventCompleted(&reply);
  populator->Release();
  // Nobody waits for the reply's fate: a reply that cannot be built is dropped.
  if (NT_SUCCESS(built) && reply != nullptr) bus->QVThrow(reply);
}

void WorkQueueTest::CountingRoutine(_QV_WORK_HANDLE*, std::uint64_t context) {
  auto* item = reinterpret_cast<Item*>(context);
  Batch* batch = item->batch;
  std::uint32_t runs = 0;
  {
    std::lock_guard guard(batch->runsLock);
    runs = ++batch->runs;
  }
  if (runs == batch->size) {
    item->owner->Reply(batch->bus, kWorkQueueTestNotice, STATUS_SUCCESS, batch->sessionId, batch->id);
  } else if (runs > batch->size) {
    item->owner->Reply(batch->bus, kOperationActivate, STATUS_UNSUCCESSFUL, batch->sessionId, batch->id);
  }
}

void WorkQueueTest::WaitingRoutine(_QV_WORK_HANDLE*, std::uint64_t context) {
  auto* item = reinterpret_cast<Item*>(context);
  WorkQueueTest* owner = item->owner;
  Platform::Clock& clock = Platform::CurrentClock();
  bool stopping = false;
  {
    std::unique_lock lock(owner->waitLock_);
    stopping = clock.WaitUntil(owner->waitWake_, lock, clock.DeadlineAfter(kWaitingTicks),
                               [owner] { return owner->stopping_; });
  }
  // Cut short by the component's destruction: nobody is left to tell.
  if (stopping) return;
  Batch* batch = item->batch;
  owner->Reply(batch->bus, kWorkQueueTestNotice, STATUS_SUCCESS, batch->sessionId, batch->id);
}

void WorkQueueTest::RearmingRoutine(_QV_WORK_HANDLE* handle, std::uint64_t context) {
  auto* item = reinterpret_cast<Item*>(context);
  Batch* batch = item->batch;
  WorkQueueTest* owner = item->owner;
  const std::uint32_t runs = ++item->runs;
  if (runs == kRearmRuns) {
    owner->Reply(batch->bus, kWorkQueueTestNotice, STATUS_SUCCESS, batch->sessionId, batch->id);
    owner->Reply(batch->bus, kOperationRelease, STATUS_SUCCESS, batch->sessionId, batch->id);
  } else if (runs < kRearmRuns) {
    const NTSTATUS status = owner->queue_->ActivateWorkItem(handle, kRearmDelayMilliseconds);
    if (!NT_SUCCESS(status)) owner->Reply(batch->bus, kOperationActivate, status, batch->sessionId, batch->id);
  }
}

}  // namespace WorkQueue

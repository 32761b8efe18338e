#include "Source/Engine/Correlators/CorrelatorManager.h"

#include "Source/Core/Configuration/ConfigReader.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Engine/Correlators/BusProcessing.h"
#include "Source/Engine/Correlators/ConfigLayout.h"
#include "Source/Engine/Correlators/ConfigValidator.h"
#include "Source/Engine/Correlators/LockArray.h"
#include "Source/Engine/Correlators/StateTransition.h"
#include "Source/Engine/Correlators/TableProcessing.h"

#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace Correlators {

using namespace Layout;

namespace {

constexpr std::uint32_t kQueryTag = PoolTag("QVcq");

NTSTATUS Step(void* context, _QV_CORRELATOR_INSTANCE* instance) {
  return StateTransition(*static_cast<_QV_LOCAL_CONTEXT*>(context)).Activate(instance);
}

// An object made only on some paths of a call. Unlike std::optional, whose empty state g++ makes by
// zero-filling the whole storage on every call (some hundred bytes here), the storage stays untouched
// until the object is made.
template <typename T>
class Deferred {
 public:
  Deferred() = default;
  ~Deferred() {
    if (object_ != nullptr) object_->~T();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  template <typename... Args>
  T& Make(Args&&... args) {
    object_ = new (storage_) T(std::forward<Args>(args)...);
    return *object_;
  }
  T* operator->() { return object_; }
  T* Get() { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_ = nullptr;
};

// Key tuples up to this size are built in the call's frame.
constexpr std::uint32_t kKeyBufferSize = 256;

// The call's heap. Each thread keeps one and hands its block from call to call, instead of taking a
// new block for every call; a nested call on the same thread, or a call that finds something of the
// block still allocated, starts a heap of its own.
class CallHeap {
 public:
  CallHeap() {
    ThreadHeap& mine = threadHeap_;
    if (!mine.Busy && (mine.Heap.IsEmpty() || Ready(mine.Heap))) {
      mine.Busy = true;
      shared_ = &mine;
      heap_ = &mine.Heap;
    } else if (Ready(own_.Make())) {
      heap_ = own_.Get();
    }
  }
  ~CallHeap() {
    if (shared_ != nullptr) shared_->Busy = false;
  }
  CallHeap(const CallHeap&) = delete;
  CallHeap& operator=(const CallHeap&) = delete;
  Utils::LocalHeap* get() { return heap_; }

 private:
  struct ThreadHeap {
    Utils::LocalHeap Heap;
    bool Busy = false;
  };
  static bool Ready(Utils::LocalHeap& heap) {
    return NT_SUCCESS(heap.Initialize(nullptr, Utils::LocalHeap::kMinimumBlockSize, NonPagedPool));
  }
  static thread_local ThreadHeap threadHeap_;

  Deferred<Utils::LocalHeap> own_;  // made only for a nested call or a busy thread heap
  ThreadHeap* shared_ = nullptr;
  Utils::LocalHeap* heap_ = nullptr;
};

thread_local CallHeap::ThreadHeap CallHeap::threadHeap_;

// The blob as the bus hands it over: its references may name any data of the configuration being applied.
ConfigImage ImageOf(const std::uint8_t* data, std::uint64_t size) {
  const ConfigurationManager::ConfigReader* applying = ConfigurationManager::ConfigurationBeingApplied();
  return applying == nullptr ? ConfigImage(data, size) : ConfigImage(data, size, applying->Blob(), applying->Size());
}

}  // namespace

CorrelatorManager::CorrelatorManager(void* context) : QVComponent(context) {}

CorrelatorManager::~CorrelatorManager() {
  // The timer's worker first (it may be inside a call of this manager), then the containers, whose
  // instances take their pending timers with them, then the timer itself.
  if (timer_ != nullptr) timer_->Stop();
  containers_.reset();
  timer_.reset();
  ReleasePreparedBus();
}

NTSTATUS CorrelatorManager::CreateInstance(void* context, IComponent** out) {
  return CorrelatorManagerClass::CreateInstance(context, out);
}

void CorrelatorManager::RemoveTimers(void* context, _QV_CORRELATOR_INSTANCE* instance) {
  if (context != nullptr) static_cast<Timer*>(context)->DeleteByCorrelator(instance);
}

NTSTATUS CorrelatorManager::Initialize() {
  timer_.reset(new (std::nothrow) Timer());
  if (timer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  containers_.reset(new (std::nothrow) Containers(&RemoveTimers, timer_.get()));
  if (containers_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = containers_->Initialize();
  if (NT_SUCCESS(status)) status = timer_->Initialize(&TimerCallback, this);
  return status;
}

NTSTATUS CorrelatorManager::PrepareSetConfiguration(const std::uint8_t* data, std::uint64_t size, void*,
                                                    IEventBus* bus) {
  const NTSTATUS status = ValidateCorrelatorConfig(ImageOf(data, size), bus);
  if (NT_SUCCESS(status) && bus != nullptr) {
    bus->AddRef();
    if (IEventBus* previous = preparedBus_.exchange(bus)) previous->Release();
  }
  return status;
}

void CorrelatorManager::ReleasePreparedBus() {
  if (IEventBus* bus = preparedBus_.exchange(nullptr)) bus->Release();
}

IEventBus* CorrelatorManager::LookUpBus() {
  void* found = nullptr;
  if (!NT_SUCCESS(busLookup_.load()(busLookupContext_.load(), IEventBus::kInterfaceId, &found))) return nullptr;
  return static_cast<IEventBus*>(found);
}

NTSTATUS CorrelatorManager::SetConfiguration(const std::uint8_t* data, std::uint64_t size, void*) {
  // Checked against the bus of its preparation, else (no preparation) against the current bus.
  IEventBus* bus = preparedBus_.exchange(nullptr);
  if (bus == nullptr) bus = LookUpBus();
  const ConfigImage image = ImageOf(data, size);
  const NTSTATUS status = ValidateCorrelatorConfig(image, bus);
  if (bus != nullptr) bus->Release();
  if (!NT_SUCCESS(status)) return status;
  containers_->ConfigurationUpdate(image);
  return STATUS_SUCCESS;
}

void CorrelatorManager::ThrowEvents(IEventBus* bus, std::vector<IEvent*>& events) {
  for (IEvent* event : events) {
    if (bus != nullptr) {
      bus->QVThrow(event);  // the bus takes over the event's reference
    } else {
      event->Release();
    }
  }
  events.clear();
}

NTSTATUS CorrelatorManager::ProcessEvent2(_EVENTBUS_CONTEXT* context, IEvent* event, std::uint64_t parameter) {
  if (context == nullptr || context->Bus == nullptr || event == nullptr) return STATUS_INVALID_PARAMETER;
  CallHeap heap;
  std::vector<IEvent*> events;
  NTSTATUS status;
  {
    Containers::SharedHold shared(*containers_);
    _QV_CORRELATOR_CONTAINER* container = nullptr;
    status = containers_->RetrieveContainer(KeyId(parameter), &container);
    if (NT_SUCCESS(status)) {
      const ConfigImage& image = *containers_->Image();
      const std::uint16_t lookupIndex = KeyLookup(parameter);
      const std::uint8_t* lookups = container->Resolved.Lookups();
      if (lookups == nullptr || lookupIndex >= LoadU16(container->Spec + kSpecLookupCount)) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        _QV_LOCAL_CONTEXT local = LocalContext(heap.get(), image, container, parameter, context->Bus, &events);
        local.Event = event;
        TableContext tables{&image, &container->Tables, lookups};
        const std::uint8_t* lookup = lookups + std::size_t{lookupIndex} * kLookupSize;
        const std::uint16_t keyCount = LoadU16(lookup + kLookupKeyFieldCount);
        const std::uint8_t* keyFields = container->Resolved.KeyFields(lookupIndex);
        alignas(8) std::uint8_t keyBuffer[kKeyBufferSize];
        _QV_CORRELATOR_TUPLE* tuple = nullptr;
        std::uint32_t hash = 0;
        status = keyFields == nullptr ? STATUS_INVALID_PARAMETER
                                      : BusProcessing::CreateTupleByEventInBuffer(
                                            keyBuffer, sizeof keyBuffer, local.Heap, context->Bus, event,
                                            LoadU16(lookup + kLookupInstanceTable), keyCount, keyFields, &tuple, &hash);
        if (NT_SUCCESS(status)) {
          status = Correlate(local, tables, tuple, hash);
          BusProcessing::FreeTupleByEvent(keyBuffer, local.Heap, tuple);
        }
      }
    }
  }
  // Thrown only once every lock is released.
  ThrowEvents(context->Bus, events);
  return status;
}

_QV_LOCAL_CONTEXT CorrelatorManager::LocalContext(Utils::LocalHeap* heap, const ConfigImage& image,
                                                  _QV_CORRELATOR_CONTAINER* container, std::uint64_t key,
                                                  IEventBus* bus, std::vector<IEvent*>* events) {
  _QV_LOCAL_CONTEXT local;
  local.Heap = heap;
  local.Image = &image;
  local.Spec = container->Spec;
  local.Resolved = &container->Resolved;
  local.CorrelatorId = container->CorrelatorId;
  local.LookupIndex = KeyLookup(key);
  local.Input = KeyInput(key);
  local.Bus = bus;
  local.Timers = timer_.get();
  local.Events = events;
  return local;
}

inline NTSTATUS CorrelatorManager::Correlate(_QV_LOCAL_CONTEXT& local, TableContext& tables,
                                             _QV_CORRELATOR_TUPLE* tuple, std::uint32_t hash) {
  _QV_CORRELATOR_INSTANCE* instance = nullptr;
  bool isNew = false;
  if (tuple->TableIndex != kNone) {
    const NTSTATUS status = InstanceTableProcess(local, tables, tuple, hash, &instance, &isNew);
    if (status == kStatusNoInstance) {
      instance = nullptr;
    } else if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  // Nothing to enlist and no wildcard table to drive: the wildcard step has no work.
  const std::uint8_t* lookup = tables.Lookups + std::size_t{local.LookupIndex} * kLookupSize;
  if ((instance != nullptr && isNew) || LoadU16(lookup + kLookupWildcardTable) != kNone) {
    WildCardTableProcess(local, tables, instance, isNew, tuple);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CorrelatorManager::InstanceTableProcess(_QV_LOCAL_CONTEXT& local, TableContext& tables,
                                                 _QV_CORRELATOR_TUPLE* tuple, std::uint32_t tupleHash,
                                                 _QV_CORRELATOR_INSTANCE** instance, bool* isNew) {
  *instance = nullptr;
  *isNew = false;
  const std::uint8_t* lookup = tables.Lookups + std::size_t{local.LookupIndex} * kLookupSize;
  NTSTATUS status = STATUS_SUCCESS;
  // The chain in lookup order, each entry with its table and bucket: the call's own tuple first. A
  // lookup without a parent has a chain of one entry, whose locks (its table shared, its bucket
  // exclusive) are taken here without building the array.
  Deferred<LockArray> chainLocks;
  std::span<LockArray::Entry> chain;
  TupleTable* ownTable = nullptr;
  Utils::HashBucket* bucket = nullptr;
  if (LoadU16(lookup + kLookupParent) == kNone) {
    ownTable = tables.Tables->Instances(tuple->TableIndex);
    if (ownTable == nullptr) return STATUS_INVALID_PARAMETER;
    ownTable->Table().AcquireTableLockShared();
    bucket = ownTable->BucketOf(tupleHash);
    ownTable->Table().AcquireBucketLockExclusive(bucket);
  } else {
    status = chainLocks.Make(LockArray::Kind::Instance, local.Heap)
                 .BuildInstanceChain(*local.Image, tables.Lookups, local.LookupIndex, tuple, *tables.Tables);
    if (!NT_SUCCESS(status)) return status;
    chainLocks->Lock();
    chain = chainLocks->Entries();
    ownTable = chain[0].Table;
    bucket = chain[0].Bucket;
  }
  TupleTable& table = *ownTable;
  const auto unlock = [&] {
    if (chainLocks) {
      chainLocks->Unlock();
    } else {
      table.Table().ReleaseBucketLock(bucket);
      table.Table().ReleaseTableLockShared();
    }
  };
  LIST_ENTRY removals;
  InitializeListHead(&removals);
  _QV_CORRELATOR_INSTANCE* found = nullptr;
  if (LIST_ENTRY* link = table.Find(bucket, tuple)) {
    found = CONTAINING_RECORD(link, _QV_CORRELATOR_INSTANCE, Link);
    // The step below reads the accumulators, on a line of their own: fetched while it looks up its cell.
    __builtin_prefetch(found->Accumulators, 1);
  }
  if (found == nullptr) {
    // A parent's instance supplies the starting state and accumulator 0.
    std::uint16_t startState = 0;
    std::uint64_t startValue = 0;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (LIST_ENTRY* link = chain[i].Table->Find(chain[i].Bucket, chain[i].Tuple)) {
        const auto* parent = CONTAINING_RECORD(link, _QV_CORRELATOR_INSTANCE, Link);
        startState = parent->State;
        startValue = parent->AccumulatorCount != 0 ? parent->Accumulators[0] : 0;
        break;
      }
    }
    if (StateTransition(local).IsThisZeroTransition(startState)) {
      unlock();
      return kStatusNoInstance;
    }
    status = CreateCorrelatorInstance(tuple, LoadU16(lookup + kLookupAccumulatorCount),
                                      LoadU16(lookup + kLookupCaptureSlotCount), &found);
    if (!NT_SUCCESS(status)) {
      unlock();
      return status;
    }
    table.Insert(bucket, &found->Link);
    found->State = startState;
    if (found->AccumulatorCount != 0) found->Accumulators[0] = startValue;
    found->Flags |= kInstanceNew;
    *isNew = true;
  }
  // Capture at lookup time (not on a timer expiration, which has no event).
  const std::uint16_t slot = LoadU16(lookup + kLookupCaptureSlot);
  bool failed = false;
  if (local.Event != nullptr && slot != kNone && slot < found->CaptureSlotCount &&
      (found->CaptureSlots[slot] == nullptr || (LoadU16(local.Spec + kSpecFlags) & kSpecFlagRecapture) != 0)) {
    const std::uint16_t count = LoadU16(lookup + kLookupCaptureFieldCount);
    const std::uint8_t* fields = local.Image->Resolve(lookup + kLookupCaptureFields, count, 2);
    _QV_CORRELATOR_TUPLE* captured = nullptr;
    status = fields == nullptr ? STATUS_INVALID_PARAMETER
                               : BusProcessing::CreateAndInitializeTupleByEvent(nullptr, local.Bus, local.Event, 0,
                                                                                count, fields, &captured);
    if (NT_SUCCESS(status)) {
      QvTupleFree(nullptr, found->CaptureSlots[slot]);
      found->CaptureSlots[slot] = captured;
    } else {
      found->State = 0;
      failed = true;
    }
  }
  status = STATUS_SUCCESS;
  if (!failed) {
    status = StateTransition(local).Activate(found);
    if (!NT_SUCCESS(status)) found->State = 0;
  }
  if (found->State != 0) {
    unlock();
    *instance = found;
    return STATUS_SUCCESS;
  }
  if (*isNew) found->Flags &= ~kInstanceNew;
  *isNew = false;
  RemoveInstance(table, bucket, found, &removals);
  unlock();
  FinalizeRemovals(*tables.Tables, &removals, &RemoveTimers, timer_.get());
  return NT_SUCCESS(status) ? kStatusNoInstance : status;
}

void CorrelatorManager::WildCardTableProcess(_QV_LOCAL_CONTEXT& local, TableContext& tables,
                                             _QV_CORRELATOR_INSTANCE* instance, bool isNew,
                                             const _QV_CORRELATOR_TUPLE* tuple) {
  LIST_ENTRY removals;
  InitializeListHead(&removals);
  if (instance != nullptr && isNew) {
    EnlistCorrelator(tables, local.LookupIndex, instance);
    // Validate: clear the new mark; a racing call may have ended the instance meanwhile.
    TupleTable& table = *tables.Tables->Instances(instance->Key->TableIndex);
    table.Table().AcquireTableLockShared();
    Utils::HashBucket* bucket = table.BucketOf(instance->Hash);
    table.Table().AcquireBucketLockExclusive(bucket);
    instance->Flags &= ~kInstanceNew;
    if (instance->State == 0) {
      if ((instance->Flags & kInstanceRemoved) != 0) {
        InsertTailList(&removals, &instance->Link);
      } else {
        RemoveInstance(table, bucket, instance, &removals);
      }
    }
    table.Table().ReleaseBucketLock(bucket);
    table.Table().ReleaseTableLockShared();
  }
  ProcessIndex(tables, local.LookupIndex, tuple, &Step, &local, &removals);
  FinalizeRemovals(*tables.Tables, &removals, &RemoveTimers, timer_.get());
}

void CorrelatorManager::TimerCallback(void* context, const _QV_EXPIRATION_ITEM* item) {
  static_cast<CorrelatorManager*>(context)->ProcessTimer(item);
}

void CorrelatorManager::ProcessTimer(const _QV_EXPIRATION_ITEM* item) {
  IEventBus* bus = LookUpBus();
  if (bus == nullptr) return;
  CallHeap heap;
  std::vector<IEvent*> events;
  {
    Containers::SharedHold shared(*containers_);
    _QV_CORRELATOR_CONTAINER* container = nullptr;
    if (NT_SUCCESS(containers_->RetrieveContainer(KeyId(item->Key), &container))) {
      const ConfigImage& image = *containers_->Image();
      const std::uint8_t* lookups = container->Resolved.Lookups();
      const std::uint16_t lookupIndex = KeyLookup(item->Key);
      if (lookups != nullptr && lookupIndex < LoadU16(container->Spec + kSpecLookupCount)) {
        _QV_LOCAL_CONTEXT local = LocalContext(heap.get(), image, container, item->Key, bus, &events);
        TableContext tables{&image, &container->Tables, lookups};
        _QV_CORRELATOR_TUPLE* tuple = nullptr;
        if (NT_SUCCESS(QvTupleDuplicate(local.Heap, item->Tuple, item->Tuple->TableIndex, &tuple))) {
          Correlate(local, tables, tuple, ComputeHashValueByIndex(tuple));
          QvTupleFree(local.Heap, tuple);
        }
      }
    }
  }
  ThrowEvents(bus, events);
  bus->Release();
}

template <typename Read>
NTSTATUS CorrelatorManager::QueryInstance(std::uint64_t correlatorId, std::uint16_t lookupIndex, std::uint16_t count,
                                          const _COR_FIELD* fields, Read read) {
  Containers::SharedHold shared(*containers_);
  _QV_CORRELATOR_CONTAINER* container = nullptr;
  NTSTATUS status = containers_->RetrieveContainer(correlatorId, &container);
  if (!NT_SUCCESS(status)) return status;
  const std::uint8_t* lookups = container->Resolved.Lookups();
  TupleTable* table = nullptr;
  if (lookups != nullptr && lookupIndex < LoadU16(container->Spec + kSpecLookupCount)) {
    table =
        container->Tables.Instances(LoadU16(lookups + std::size_t{lookupIndex} * kLookupSize + kLookupInstanceTable));
  }
  std::vector<_QV_DIMENSION_DATA> dims(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    dims[i] = {fields[i].Data == nullptr ? 0 : fields[i].Length, fields[i].Data};
  }
  _QV_CORRELATOR_TUPLE* tuple = nullptr;
  if (table == nullptr) {
    status = STATUS_INVALID_PARAMETER;  // also: a lookup that only drives wildcard entries
  } else {
    const std::uint16_t tableIndex = LoadU16(lookups + std::size_t{lookupIndex} * kLookupSize + kLookupInstanceTable);
    status = QvTupleCreate(nullptr, tableIndex, dims.data(), count, &tuple);
  }
  if (NT_SUCCESS(status)) {
    table->Table().AcquireTableLockShared();
    Utils::HashBucket* bucket = table->Bucket(tuple);
    table->Table().AcquireBucketLockShared(bucket);
    LIST_ENTRY* link = table->Find(bucket, tuple);
    status = link == nullptr ? STATUS_NOT_FOUND
                             : read(container, CONTAINING_RECORD(link, _QV_CORRELATOR_INSTANCE, Link), lookups);
    table->Table().ReleaseBucketLock(bucket);
    table->Table().ReleaseTableLockShared();
    QvTupleFree(nullptr, tuple);
  }
  return status;
}

NTSTATUS CorrelatorManager::GetState(_EVENTBUS_CONTEXT*, std::uint64_t correlatorId, std::uint16_t lookup,
                                     std::uint16_t count, const _COR_FIELD* fields, std::uint16_t* state) {
  return QueryInstance(correlatorId, lookup, count, fields,
                       [&](_QV_CORRELATOR_CONTAINER*, _QV_CORRELATOR_INSTANCE* instance, const std::uint8_t*) {
                         *state = instance->State;
                         return STATUS_SUCCESS;
                       });
}

NTSTATUS CorrelatorManager::GetAccumulator(_EVENTBUS_CONTEXT*, std::uint64_t correlatorId, std::uint16_t lookup,
                                           std::uint16_t count, const _COR_FIELD* fields, std::uint32_t index,
                                           std::uint64_t* value) {
  return QueryInstance(correlatorId, lookup, count, fields,
                       [&](_QV_CORRELATOR_CONTAINER*, _QV_CORRELATOR_INSTANCE* instance, const std::uint8_t*) {
                         if (index >= instance->AccumulatorCount) return STATUS_INVALID_PARAMETER;
                         *value = instance->Accumulators[index];
                         return STATUS_SUCCESS;
                       });
}

NTSTATUS CorrelatorManager::GetTableData(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                                         std::uint16_t count, const _COR_FIELD* fields, std::uint32_t slot,
                                         std::uint32_t dimension, std::uint16_t* fieldType, void** buffer,
                                         std::uint32_t* length) {
  *buffer = nullptr;
  *length = 0;
  IEventBus* bus = context != nullptr ? context->Bus : nullptr;
  return QueryInstance(
      correlatorId, lookup, count, fields,
      [&](_QV_CORRELATOR_CONTAINER*, _QV_CORRELATOR_INSTANCE* instance, const std::uint8_t* lookups) {
        if (bus == nullptr || slot >= instance->CaptureSlotCount || instance->CaptureSlots[slot] == nullptr ||
            dimension > 0xFFFF) {
          return STATUS_INVALID_PARAMETER;
        }
        const _QV_CORRELATOR_TUPLE* captured = instance->CaptureSlots[slot];
        const auto dim = static_cast<std::uint16_t>(dimension);
        const std::uint8_t* record = lookups + std::size_t{lookup} * kLookupSize;
        const std::uint16_t captureCount = LoadU16(record + kLookupCaptureFieldCount);
        const std::uint8_t* captureFields =
            containers_->Image()->Resolve(record + kLookupCaptureFields, captureCount, 2);
        std::uint32_t size = 0;
        if (captureFields == nullptr || dim >= captureCount ||
            !NT_SUCCESS(QvTupleGetDimensionLength(captured, dim, &size)) ||
            !NT_SUCCESS(bus->GetFieldTypeByFieldId(LoadU16(captureFields + 2 * std::size_t{dim}), fieldType))) {
          return STATUS_INVALID_PARAMETER;
        }
        void* copy = AllocatePool(NonPagedPool, size, kQueryTag);
        if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        const NTSTATUS status = QvTupleGetDimensionData(captured, dim, copy, size);
        if (!NT_SUCCESS(status)) {
          FreePool(copy, kQueryTag);
          return status;
        }
        *buffer = copy;
        *length = size;
        return STATUS_SUCCESS;
      });
}

NTSTATUS CorrelatorManager::GetTableExists(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                                           std::uint16_t count, const _COR_FIELD* fields, std::uint8_t* exists) {
  std::uint16_t state = 0;
  *exists = NT_SUCCESS(GetState(context, correlatorId, lookup, count, fields, &state)) ? 1 : 0;
  return STATUS_SUCCESS;
}

}  // namespace Correlators

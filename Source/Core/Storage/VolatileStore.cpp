#include "Source/Core/Storage/VolatileStore.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "Source/Core/Identifiers/Guid.h"
#include "Source/Core/Storage/VolatileStoreTypes.h"

using namespace VolatileStore;

namespace {

constexpr std::uint32_t kPoolTag = PoolTag("QVvs");

struct StoreSlot {
  GUID id;
  _STM_VOLATILE_STORE_ROOT* root;  // null: free slot
};

struct StoreTable {
  Stm::RwLock lock;
  StoreSlot slots[kVolatileStoreSlots];
  NAME_CACHE* names;
};

struct CollectionElement {
  GUID id;
  _STM_VOLATILE_COLLECTION* collection;
};

struct Enumeration {
  std::uint32_t signature;
  _STM_VOLATILE_PARTITION* partition;
  void* cursor;                   // table node of `current`
  _STM_VOLATILE_RECORD* current;  // the last record yielded, referenced so its node stays; none before the first
  bool done;
};

STM_ALLOCATE_FUNCTION g_Allocate = nullptr;
STM_FREE_FUNCTION g_Free = nullptr;
std::atomic<StoreTable*> g_Stores{nullptr};

constexpr std::uint32_t Live(std::uint32_t kind) { return kind | kSignaturePaged | kSignatureAlive; }

void* Allocate(std::size_t size) { return g_Allocate(PagedPool, size, kPoolTag); }
void Free(void* block) { g_Free(block, kPoolTag); }

template <typename T>
void MarkFreed(T& signature) {
  signature = (signature & ~0xFFu) | kSignatureFreed;
}

template <typename T, typename... Args>
T* NewObject(Args&&... args) {
  void* block = Allocate(sizeof(T));
  return block != nullptr ? new (block) T{std::forward<Args>(args)...} : nullptr;
}

template <typename T>
void DeleteObject(T* object) {
  object->~T();
  Free(object);
}

bool HasSignature(std::uint32_t signature, std::uint32_t kind) {
  return (signature & kind) != 0 && (signature & 0xFF) == kSignatureAlive;
}

_STM_VOLATILE_STORE_ROOT* AsRoot(void* handle) {
  auto* root = static_cast<_STM_VOLATILE_STORE_ROOT*>(handle);
  return root != nullptr && HasSignature(root->Signature, kSignatureRoot) ? root : nullptr;
}
_STM_VOLATILE_COLLECTION* AsCollection(void* handle) {
  auto* collection = static_cast<_STM_VOLATILE_COLLECTION*>(handle);
  return collection != nullptr && HasSignature(collection->Signature, kSignatureCollection) ? collection : nullptr;
}
_STM_VOLATILE_PARTITION* AsPartition(void* handle) {
  auto* partition = static_cast<_STM_VOLATILE_PARTITION*>(handle);
  return partition != nullptr && HasSignature(partition->Signature, kSignaturePartition) ? partition : nullptr;
}
_STM_VOLATILE_RECORD* AsRecord(void* handle) {
  auto* record = static_cast<_STM_VOLATILE_RECORD*>(handle);
  return record != nullptr && HasSignature(record->Signature.load(std::memory_order_relaxed), kSignatureRecord)
             ? record
             : nullptr;
}
Enumeration* AsEnumeration(void* handle) {
  auto* enumeration = static_cast<Enumeration*>(handle);
  return enumeration != nullptr && HasSignature(enumeration->signature, kSignatureEnumeration) ? enumeration : nullptr;
}

bool IsDeleted(const _STM_VOLATILE_RECORD* record) {
  return (record->Signature.load(std::memory_order_acquire) & kSignatureDeleted) != 0;
}

// Table routines: nodes come from the store's memory functions.
void* AllocateNode(_RTL_AVL_TABLE*, std::uint32_t size) { return Allocate(size); }
void FreeNode(_RTL_AVL_TABLE*, void* node) { Free(node); }

RTL_GENERIC_COMPARE_RESULTS CompareCollections(_RTL_AVL_TABLE*, void* first, void* second) {
  return CompareGuids(&static_cast<CollectionElement*>(first)->id, &static_cast<CollectionElement*>(second)->id);
}

RTL_GENERIC_COMPARE_RESULTS CompareRecords(_RTL_AVL_TABLE*, void* first, void* second) {
  return CompareStoreNames(&static_cast<_STM_VOLATILE_RECORD_ENTRY*>(first)->Name,
                           &static_cast<_STM_VOLATILE_RECORD_ENTRY*>(second)->Name);
}

// ---- values ----

bool SlotHasBuffer(const _STM_VOLATILE_VALUE_SLOT& slot) { return slot.Length > kInlineValueBytes; }

bool SlotNamed(const _STM_VOLATILE_VALUE_SLOT& slot, const UNICODE_STRING* name) {
  return slot.Name != nullptr && CompareStoreNames(&slot.Name->Name, name) == GenericEqual;
}

_STM_VOLATILE_VALUE_SLOT* FindSlot(_STM_VOLATILE_RECORD* record, const UNICODE_STRING* name,
                                   _STM_VOLATILE_VALUES** block) {
  for (LIST_ENTRY* link = record->Values.Flink; link != &record->Values; link = link->Flink) {
    auto* values = CONTAINING_RECORD(link, _STM_VOLATILE_VALUES, Link);
    for (std::uint32_t i = 0; i < values->SlotCount; ++i) {
      if (SlotNamed(values->Slots[i], name)) {
        if (block != nullptr) *block = values;
        return &values->Slots[i];
      }
    }
  }
  return nullptr;
}

_STM_VOLATILE_VALUE_SLOT* FindFreeSlot(_STM_VOLATILE_RECORD* record) {
  for (LIST_ENTRY* link = record->Values.Flink; link != &record->Values; link = link->Flink) {
    auto* values = CONTAINING_RECORD(link, _STM_VOLATILE_VALUES, Link);
    for (std::uint32_t i = 0; i < values->SlotCount; ++i) {
      if (values->Slots[i].Name == nullptr) return &values->Slots[i];
    }
  }
  return nullptr;
}

void ClearSlot(_STM_VOLATILE_VALUE_SLOT& slot) {
  NAME_CACHE* names = g_Stores.load(std::memory_order_acquire)->names;
  NameCacheReleaseEntry(names, slot.Name);
  if (SlotHasBuffer(slot)) Free(slot.Buffer);
  slot = {};
}

bool BlockEmpty(const _STM_VOLATILE_VALUES* values) {
  for (std::uint32_t i = 0; i < values->SlotCount; ++i) {
    if (values->Slots[i].Name != nullptr) return false;
  }
  return true;
}

// Stores `length` bytes in the slot: up to 8 in the slot itself, more in a separate buffer, which is
// reused when it is at least as long as the new value.
NTSTATUS StoreValue(_STM_VOLATILE_VALUE_SLOT& slot, const void* data, std::uint32_t length) {
  if (length <= kInlineValueBytes) {
    if (SlotHasBuffer(slot)) Free(slot.Buffer);
    std::memset(slot.Inline, 0, sizeof(slot.Inline));
    if (length != 0) std::memcpy(slot.Inline, data, length);
  } else if (SlotHasBuffer(slot) && slot.Length >= length) {
    std::memcpy(slot.Buffer, data, length);
  } else {
    void* buffer = Allocate(length);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, data, length);
    if (SlotHasBuffer(slot)) Free(slot.Buffer);
    slot.Buffer = buffer;
  }
  slot.Length = length;
  return STATUS_SUCCESS;
}

NTSTATUS WriteValue(_STM_VOLATILE_RECORD* record, const UNICODE_STRING* name, const void* data, std::uint32_t length) {
  if (_STM_VOLATILE_VALUE_SLOT* slot = FindSlot(record, name, nullptr)) return StoreValue(*slot, data, length);

  _STM_VOLATILE_VALUES* newBlock = nullptr;
  _STM_VOLATILE_VALUE_SLOT* slot = FindFreeSlot(record);
  if (slot == nullptr) {
    newBlock = NewObject<_STM_VOLATILE_VALUES>();
    if (newBlock == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    newBlock->SlotCount = kSlotsPerBlock;
    slot = &newBlock->Slots[0];
  }
  NAME_CACHE_ENTRY* entry = nullptr;
  NTSTATUS status = NameCacheAddEntry(g_Stores.load(std::memory_order_acquire)->names, name, &entry);
  if (NT_SUCCESS(status)) {
    status = StoreValue(*slot, data, length);
    if (NT_SUCCESS(status)) {
      slot->Name = entry;
    } else {
      NameCacheReleaseEntry(g_Stores.load(std::memory_order_acquire)->names, entry);
    }
  }
  if (newBlock != nullptr) {
    if (NT_SUCCESS(status)) {
      InsertHeadList(&record->Values, &newBlock->Link);
    } else {
      DeleteObject(newBlock);
    }
  }
  return status;
}

void FreeRecord(_STM_VOLATILE_RECORD* record) {
  while (!IsListEmpty(&record->Values)) {
    auto* values = CONTAINING_RECORD(RemoveHeadList(&record->Values), _STM_VOLATILE_VALUES, Link);
    for (std::uint32_t i = 0; i < values->SlotCount; ++i) {
      if (values->Slots[i].Name != nullptr) ClearSlot(values->Slots[i]);
    }
    DeleteObject(values);
  }
  std::uint32_t signature = record->Signature.load(std::memory_order_relaxed);
  MarkFreed(signature);
  record->Signature.store(signature, std::memory_order_relaxed);
  DeleteObject(record);
}

// ---- collections and stores ----

void FreePartitionRecords(_STM_VOLATILE_PARTITION& partition) {
  while (void* element = RtlEnumerateGenericTableAvl(&partition.Records, true)) {
    const _STM_VOLATILE_RECORD_ENTRY found = *static_cast<_STM_VOLATILE_RECORD_ENTRY*>(element);
    RtlDeleteElementGenericTableAvl(&partition.Records, &found);
    FreeRecord(found.Record);
  }
}

void FreeCollection(_STM_VOLATILE_COLLECTION* collection) {
  for (std::uint32_t i = 0; i < collection->PartitionCount; ++i) {
    _STM_VOLATILE_PARTITION& partition = collection->Partitions[i];
    FreePartitionRecords(partition);
    MarkFreed(partition.Signature);
    partition.~_STM_VOLATILE_PARTITION();
  }
  Free(collection->Partitions);
  MarkFreed(collection->Signature);
  DeleteObject(collection);
}

// Makes a collection with `partitionCount` partitions and inserts it into the root's table. The caller
// holds the root's lock exclusively and has looked the GUID up.
NTSTATUS InsertCollection(_STM_VOLATILE_STORE_ROOT* root, const GUID& id, std::uint32_t partitionCount,
                          _STM_VOLATILE_COLLECTION** out) {
  const std::uint64_t bytes = std::uint64_t{partitionCount} * sizeof(_STM_VOLATILE_PARTITION);
  if (bytes > 0xFFFFFFFFu) return STATUS_INTEGER_OVERFLOW;
  auto* collection = NewObject<_STM_VOLATILE_COLLECTION>(Live(kSignatureCollection), id, root, nullptr, 0u);
  if (collection == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  collection->Partitions = static_cast<_STM_VOLATILE_PARTITION*>(Allocate(static_cast<std::size_t>(bytes)));
  if (collection->Partitions == nullptr) {
    DeleteObject(collection);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (std::uint32_t i = 0; i < partitionCount; ++i) {
    auto* partition = new (&collection->Partitions[i]) _STM_VOLATILE_PARTITION{};
    partition->Signature = Live(kSignaturePartition);
    partition->Collection = collection;
    RtlInitializeGenericTableAvl(&partition->Records, &CompareRecords, &AllocateNode, &FreeNode, nullptr);
  }
  collection->PartitionCount = partitionCount;
  const CollectionElement element{id, collection};
  bool isNew = false;
  if (RtlInsertElementGenericTableAvl(&root->Collections, &element, sizeof(element), &isNew) == nullptr) {
    FreeCollection(collection);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = collection;
  return STATUS_SUCCESS;
}

_STM_VOLATILE_COLLECTION* LookupCollection(_STM_VOLATILE_STORE_ROOT* root, const GUID& id) {
  CollectionElement key{id, nullptr};
  auto* found = static_cast<CollectionElement*>(RtlLookupElementGenericTableAvl(&root->Collections, &key));
  return found != nullptr ? found->collection : nullptr;
}

// The root's collection `id`, made with `partitionCount` partitions when absent. Takes the root's lock
// exclusively.
NTSTATUS FindOrInsertCollection(_STM_VOLATILE_STORE_ROOT* root, const GUID& id, std::uint32_t partitionCount,
                                void** collection) {
  std::unique_lock guard(root->Lock);
  if (_STM_VOLATILE_COLLECTION* found = LookupCollection(root, id)) {
    *collection = found;
    return STATUS_SUCCESS;
  }
  return InsertCollection(root, id, partitionCount, reinterpret_cast<_STM_VOLATILE_COLLECTION**>(collection));
}

void FreeRoot(_STM_VOLATILE_STORE_ROOT* root) {
  while (void* element = RtlEnumerateGenericTableAvl(&root->Collections, true)) {
    const CollectionElement found = *static_cast<CollectionElement*>(element);
    RtlDeleteElementGenericTableAvl(&root->Collections, &found);
    FreeCollection(found.collection);
  }
  MarkFreed(root->Signature);
  DeleteObject(root);
}

void FreeAllRoots(StoreTable* table) {
  std::unique_lock guard(table->lock);
  for (StoreSlot& slot : table->slots) {
    if (slot.root != nullptr) FreeRoot(slot.root);
    slot = {};
  }
}

// Common head of the collection entries: the root, its flag and the arguments checked.
NTSTATUS CheckCollectionArguments(void* store, std::uint8_t isVolatile, const GUID* collectionId, void** collection,
                                  _STM_VOLATILE_STORE_ROOT** root) {
  *root = AsRoot(store);
  if (*root == nullptr || collectionId == nullptr || collection == nullptr) return STATUS_INVALID_PARAMETER;
  return isVolatile != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER_2;
}

// Drops one reference of a record whose count may reach zero: under the partition's exclusive lock,
// where nobody can add a reference, so a record marked deleted is taken out and freed exactly once.
void ReleaseLastReference(_STM_VOLATILE_RECORD* record) {
  _STM_VOLATILE_PARTITION* partition = record->Partition;
  std::unique_lock guard(partition->Lock);
  if (record->ReferenceCount.fetch_sub(1, std::memory_order_acq_rel) != 1 || !IsDeleted(record)) return;
  const _STM_VOLATILE_RECORD_ENTRY key{record->Name, record};
  RtlDeleteElementGenericTableAvl(&partition->Records, &key);
  FreeRecord(record);
}

// The next record after `enumeration`'s cursor that is not marked deleted, with two references (the
// enumeration's, which keeps the cursor's node in the table, and the caller's); null after the last.
_STM_VOLATILE_RECORD* StepEnumeration(Enumeration* enumeration) {
  std::shared_lock guard(enumeration->partition->Lock);
  void* cursor = enumeration->cursor;
  while (void* element = RtlEnumerateGenericTableWithoutSplayingAvl(&enumeration->partition->Records, &cursor)) {
    _STM_VOLATILE_RECORD* record = static_cast<_STM_VOLATILE_RECORD_ENTRY*>(element)->Record;
    if (IsDeleted(record)) continue;
    record->ReferenceCount.fetch_add(2, std::memory_order_relaxed);
    enumeration->cursor = cursor;
    return record;
  }
  return nullptr;
}

const _STM_STORAGE_CALLBACKS kVolatileCallbacks = {
    .Version = STM_STORAGE_CALLBACKS_VERSION,
    .OpenStore = &VolatileOpenStore,
    .CloseStore = &VolatileCloseStore,
    .FlushStore = &VolatileFlushStore,
    .DeleteStore = &VolatileDeleteStore,
    .CreateCollection = &VolatileCreateCollection,
    .OpenCollection = &VolatileOpenCollection,
    .CloseCollection = &VolatileCloseCollection,
    .DeleteCollection = &VolatileDeleteCollection,
    .OpenPartition = &VolatileOpenPartition,
    .ClosePartition = &VolatileClosePartition,
    .CreateRecord = &VolatileCreateRecord,
    .OpenRecord = &VolatileOpenRecord,
    .CloseRecord = &VolatileCloseRecord,
    .DeleteRecord = &VolatileDeleteRecord,
    .WriteAttribute = &VolatileWriteAttribute,
    .ReadAttribute = &VolatileReadAttribute,
    .DeleteAttribute = &VolatileDeleteAttribute,
    .OpenEnumeration = &VolatileOpenEnumeration,
    .CloseEnumeration = &VolatileCloseEnumeration,
    .FindFirstRecord = &VolatileFindFirstRecord,
    .FindNextRecord = &VolatileFindNextRecord,
    .Reserved = nullptr,
};

}  // namespace

const _STM_STORAGE_CALLBACKS* GetVolatileStoreCallbacks() { return &kVolatileCallbacks; }

void* StmAllocatePoolWithTag(POOL_TYPE poolType, std::size_t size, std::uint32_t tag) {
  return AllocatePool(poolType, size == 0 ? 1 : size, tag);
}

void StmFreePoolWithTag(void* block, std::uint32_t tag) { FreePool(block, tag); }

void SetVolatileStoreMemoryFunctions(STM_ALLOCATE_FUNCTION allocate, STM_FREE_FUNCTION free) {
  g_Allocate = allocate;
  g_Free = free;
}

NAME_CACHE* VolatileStoreNameCache() {
  StoreTable* table = g_Stores.load(std::memory_order_acquire);
  return table != nullptr ? table->names : nullptr;
}

NTSTATUS InitializeVolatileStores() {
  if (g_Stores.load(std::memory_order_acquire) != nullptr) return STATUS_QV_ALREADY_STARTED;
  if (g_Allocate == nullptr || g_Free == nullptr)
    SetVolatileStoreMemoryFunctions(&StmAllocatePoolWithTag, &StmFreePoolWithTag);
  auto* table = NewObject<StoreTable>();
  if (table == nullptr) {
    SetVolatileStoreMemoryFunctions(nullptr, nullptr);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = NameCacheInitialize(g_Allocate, g_Free, true, &table->names);
  if (!NT_SUCCESS(status)) {
    DeleteObject(table);
    SetVolatileStoreMemoryFunctions(nullptr, nullptr);
    return status;
  }
  g_Stores.store(table, std::memory_order_release);
  return STATUS_SUCCESS;
}

void CloseVolatileStores() {
  StoreTable* table = g_Stores.load(std::memory_order_acquire);
  if (table == nullptr) return;
  FreeAllRoots(table);
  g_Stores.store(nullptr, std::memory_order_release);
  NameCacheDestroy(table->names);
  DeleteObject(table);
  SetVolatileStoreMemoryFunctions(nullptr, nullptr);
}

void DeleteVolatileStores() {
  if (StoreTable* table = g_Stores.load(std::memory_order_acquire)) FreeAllRoots(table);
}

NTSTATUS VolatileOpenStore(const GUID* storeId, std::uint8_t* created, void** store) {
  StoreTable* table = g_Stores.load(std::memory_order_acquire);
  if (table == nullptr) return STATUS_STORE_NOT_STARTED;
  if (storeId == nullptr || store == nullptr) return STATUS_INVALID_PARAMETER;
  std::unique_lock guard(table->lock);
  StoreSlot* target = nullptr;
  for (StoreSlot& slot : table->slots) {
    if (slot.id == *storeId && slot.root != nullptr) {
      StmSetFlag(created, false);
      *store = slot.root;
      return STATUS_SUCCESS;
    }
  }
  for (StoreSlot& slot : table->slots) {
    if (slot.root == nullptr && slot.id == *storeId) target = &slot;
  }
  for (StoreSlot& slot : table->slots) {
    if (target == nullptr && slot.root == nullptr) target = &slot;
  }
  if (target == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* root = NewObject<_STM_VOLATILE_STORE_ROOT>();
  if (root == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  root->Signature = Live(kSignatureRoot);
  RtlInitializeGenericTableAvl(&root->Collections, &CompareCollections, &AllocateNode, &FreeNode, nullptr);
  *target = {*storeId, root};
  StmSetFlag(created, true);
  *store = root;
  return STATUS_SUCCESS;
}

NTSTATUS VolatileCloseStore(void* /*store*/) { return STATUS_SUCCESS; }

NTSTATUS VolatileFlushStore(void* /*store*/) { return STATUS_SUCCESS; }

NTSTATUS VolatileDeleteStore(void* store) {
  StoreTable* table = g_Stores.load(std::memory_order_acquire);
  if (table == nullptr) return STATUS_STORE_NOT_STARTED;
  std::unique_lock guard(table->lock);
  for (StoreSlot& slot : table->slots) {
    if (slot.root != nullptr && slot.root == store) {
      FreeRoot(slot.root);
      slot = {};
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS VolatileCreateCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId,
                                  std::uint32_t partitionCount, void** collection) {
  _STM_VOLATILE_STORE_ROOT* root = nullptr;
  const NTSTATUS status = CheckCollectionArguments(store, isVolatile, collectionId, collection, &root);
  if (!NT_SUCCESS(status)) return status;
  if (partitionCount == 0) return STATUS_INVALID_PARAMETER;
  return FindOrInsertCollection(root, *collectionId, partitionCount, collection);
}

NTSTATUS VolatileOpenCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId, void** collection) {
  _STM_VOLATILE_STORE_ROOT* root = nullptr;
  const NTSTATUS status = CheckCollectionArguments(store, isVolatile, collectionId, collection, &root);
  if (!NT_SUCCESS(status)) return status;
  {
    std::shared_lock guard(root->Lock);
    if (_STM_VOLATILE_COLLECTION* found = LookupCollection(root, *collectionId)) {
      *collection = found;
      return STATUS_SUCCESS;
    }
  }
  // Absent under the read lock: look again under the write lock, so that two threads opening the same
  // GUID at once create one collection.
  return FindOrInsertCollection(root, *collectionId, 1, collection);
}

NTSTATUS VolatileCloseCollection(void* /*collection*/) { return STATUS_SUCCESS; }

NTSTATUS VolatileDeleteCollection(void* handle) {
  _STM_VOLATILE_COLLECTION* collection = AsCollection(handle);
  if (collection == nullptr) return STATUS_INVALID_PARAMETER;
  _STM_VOLATILE_STORE_ROOT* root = collection->Root;
  std::unique_lock guard(root->Lock);
  const CollectionElement key{collection->Id, collection};
  RtlDeleteElementGenericTableAvl(&root->Collections, &key);
  FreeCollection(collection);
  return STATUS_SUCCESS;
}

NTSTATUS VolatileOpenPartition(void* handle, std::uint32_t partitionIndex, void** partition) {
  _STM_VOLATILE_COLLECTION* collection = AsCollection(handle);
  if (collection == nullptr || partition == nullptr) return STATUS_INVALID_PARAMETER;
  if (partitionIndex >= collection->PartitionCount) return STATUS_NOT_FOUND;
  *partition = &collection->Partitions[partitionIndex];
  return STATUS_SUCCESS;
}

NTSTATUS VolatileClosePartition(void* /*partition*/) { return STATUS_SUCCESS; }

NTSTATUS VolatileCreateRecord(void* handle, const UNICODE_STRING* name, std::uint8_t isVolatile, void** record,
                              std::uint8_t* created) {
  _STM_VOLATILE_PARTITION* partition = AsPartition(handle);
  if (partition == nullptr || name == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  if (isVolatile == 0) return STATUS_INVALID_PARAMETER_3;
  if (name->Length > kVolatileRecordNameMaxBytes) return STATUS_INTEGER_OVERFLOW;
  if (!StmValidName(name)) return STATUS_INVALID_PARAMETER;

  std::unique_lock guard(partition->Lock);
  _STM_VOLATILE_RECORD_ENTRY key{*name, nullptr};
  if (auto* found =
          static_cast<_STM_VOLATILE_RECORD_ENTRY*>(RtlLookupElementGenericTableAvl(&partition->Records, &key))) {
    if (IsDeleted(found->Record)) return STATUS_KEY_DELETED;
    found->Record->ReferenceCount.fetch_add(1, std::memory_order_relaxed);
    StmSetFlag(created, false);
    *record = found->Record;
    return STATUS_SUCCESS;
  }
  void* block = Allocate(sizeof(_STM_VOLATILE_RECORD) + name->Length + sizeof(char16_t));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* fresh = new (block) _STM_VOLATILE_RECORD{};
  fresh->Signature.store(Live(kSignatureRecord), std::memory_order_relaxed);
  fresh->Partition = partition;
  fresh->ReferenceCount.store(1, std::memory_order_relaxed);
  InitializeListHead(&fresh->Values);
  auto* text = reinterpret_cast<char16_t*>(fresh + 1);
  if (name->Length != 0) std::memcpy(text, name->Buffer, name->Length);
  text[name->Length / sizeof(char16_t)] = 0;
  fresh->Name = {name->Length, static_cast<std::uint16_t>(name->Length + sizeof(char16_t)), text};
  key = {fresh->Name, fresh};
  bool isNew = false;
  if (RtlInsertElementGenericTableAvl(&partition->Records, &key, sizeof(key), &isNew) == nullptr) {
    FreeRecord(fresh);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  StmSetFlag(created, true);
  *record = fresh;
  return STATUS_SUCCESS;
}

NTSTATUS VolatileOpenRecord(void* handle, const UNICODE_STRING* name, void** record) {
  _STM_VOLATILE_PARTITION* partition = AsPartition(handle);
  if (partition == nullptr || !StmValidName(name) || record == nullptr) return STATUS_INVALID_PARAMETER;
  std::shared_lock guard(partition->Lock);
  _STM_VOLATILE_RECORD_ENTRY key{*name, nullptr};
  auto* found = static_cast<_STM_VOLATILE_RECORD_ENTRY*>(RtlLookupElementGenericTableAvl(&partition->Records, &key));
  if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (IsDeleted(found->Record)) return STATUS_KEY_DELETED;
  found->Record->ReferenceCount.fetch_add(1, std::memory_order_relaxed);
  *record = found->Record;
  return STATUS_SUCCESS;
}

NTSTATUS VolatileCloseRecord(void* handle) {
  _STM_VOLATILE_RECORD* record = AsRecord(handle);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  // Above one reference the count cannot reach zero here, so no lock is needed.
  std::uint32_t count = record->ReferenceCount.load(std::memory_order_relaxed);
  while (count > 1) {
    if (record->ReferenceCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
      return STATUS_SUCCESS;
    }
  }
  if (count == 0) return STATUS_INVALID_PARAMETER;
  ReleaseLastReference(record);
  return STATUS_SUCCESS;
}

NTSTATUS VolatileDeleteRecord(void* handle) {
  _STM_VOLATILE_RECORD* record = AsRecord(handle);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  record->Signature.fetch_or(kSignatureDeleted, std::memory_order_acq_rel);
  return STATUS_SUCCESS;
}

NTSTATUS VolatileWriteAttribute(void* handle, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value) {
  _STM_VOLATILE_RECORD* record = AsRecord(handle);
  if (record == nullptr || !StmValidName(name) || !StmValidDataDescriptor(value)) {
    return STATUS_INVALID_PARAMETER;
  }
  return WriteValue(record, name, value->Buffer, value->BufferLength);
}

NTSTATUS VolatileReadAttribute(void* handle, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value) {
  _STM_VOLATILE_RECORD* record = AsRecord(handle);
  if (record == nullptr || !StmValidName(name) || !StmValidDataDescriptor(value)) {
    return STATUS_INVALID_PARAMETER;
  }
  const _STM_VOLATILE_VALUE_SLOT* slot = FindSlot(record, name, nullptr);
  if (slot == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return StmCopyValue(value, SlotHasBuffer(*slot) ? slot->Buffer : slot->Inline, slot->Length);
}

NTSTATUS VolatileDeleteAttribute(void* handle, const UNICODE_STRING* name) {
  _STM_VOLATILE_RECORD* record = AsRecord(handle);
  if (record == nullptr || !StmValidName(name)) return STATUS_INVALID_PARAMETER;
  _STM_VOLATILE_VALUES* block = nullptr;
  _STM_VOLATILE_VALUE_SLOT* slot = FindSlot(record, name, &block);
  if (slot == nullptr) return STATUS_SUCCESS;
  ClearSlot(*slot);
  if (BlockEmpty(block)) {
    RemoveEntryList(&block->Link);
    DeleteObject(block);
  }
  return STATUS_SUCCESS;
}

NTSTATUS VolatileOpenEnumeration(void* handle, void* /*reserved*/, void** enumeration) {
  _STM_VOLATILE_PARTITION* partition = AsPartition(handle);
  if (partition == nullptr || enumeration == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = NewObject<Enumeration>(Live(kSignatureEnumeration), partition, nullptr, nullptr, false);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *enumeration = created;
  return STATUS_SUCCESS;
}

NTSTATUS VolatileCloseEnumeration(void* handle) {
  Enumeration* enumeration = AsEnumeration(handle);
  if (enumeration == nullptr) return STATUS_INVALID_PARAMETER;
  if (enumeration->current != nullptr) VolatileCloseRecord(enumeration->current);
  MarkFreed(enumeration->signature);
  DeleteObject(enumeration);
  return STATUS_SUCCESS;
}

NTSTATUS VolatileFindFirstRecord(void* handle, void** record) {
  Enumeration* enumeration = AsEnumeration(handle);
  if (enumeration == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  if (enumeration->current != nullptr) VolatileCloseRecord(std::exchange(enumeration->current, nullptr));
  enumeration->cursor = nullptr;
  enumeration->done = false;
  return VolatileFindNextRecord(handle, record);
}

NTSTATUS VolatileFindNextRecord(void* handle, void** record) {
  Enumeration* enumeration = AsEnumeration(handle);
  if (enumeration == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  if (enumeration->done) return STATUS_NOT_FOUND;
  _STM_VOLATILE_RECORD* next = StepEnumeration(enumeration);
  // The previous record is released after the partition's lock: its last release may free it.
  _STM_VOLATILE_RECORD* previous = std::exchange(enumeration->current, next);
  if (previous != nullptr) VolatileCloseRecord(previous);
  if (next == nullptr) {
    enumeration->done = true;
    enumeration->cursor = nullptr;
    return STATUS_NOT_FOUND;
  }
  *record = next;
  return STATUS_SUCCESS;
}

#include "Source/Core/Storage/StorageManager.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "Source/Core/Storage/StorageLocker.h"
#include "Source/Core/Storage/StorageManagerState.h"
#include "Source/Core/Storage/StorageObjects.h"
#include "Source/Core/Storage/VolatileStore.h"

namespace StorageManager {

namespace {

constexpr std::uint32_t kPoolTag = PoolTag("QVsm");

// Steps of the process-wide set-up that are done.
constexpr std::uint32_t kCollectionsReady = 0x1;
constexpr std::uint32_t kVolatileStoresReady = 0x8;
constexpr std::uint32_t kLockerReady = 0x10;

std::mutex g_LifeLock;  // set-up and closing
// Every live store object; taken after the store cache lock and before the open-collection lock.
std::mutex g_LiveStoresLock;
LIST_ENTRY g_LiveStores = {&g_LiveStores, &g_LiveStores};
std::uint32_t g_State = 0;
std::atomic<std::uint32_t> g_LiveObjects{0};

NTSTATUS InitializeLocked() {
  if ((g_State & kCollectionsReady) == 0) {
    OpenCollections::Initialize();
    g_State |= kCollectionsReady;
  }
  if ((g_State & kVolatileStoresReady) == 0) {
    const NTSTATUS status = InitializeVolatileStores();
    if (!NT_SUCCESS(status)) return status;
    g_State |= kVolatileStoresReady;
  }
  if ((g_State & kLockerReady) == 0) {
    const NTSTATUS status = Locker::Initialize();
    if (!NT_SUCCESS(status)) return status;
    g_State |= kLockerReady;
  }
  return STATUS_SUCCESS;
}

void CloseLocked() {
  if ((g_State & kCollectionsReady) != 0) OpenCollections::Close();
  if ((g_State & kVolatileStoresReady) != 0) CloseVolatileStores();
  if ((g_State & kLockerReady) != 0) Locker::Close();
  g_State = 0;
}

}  // namespace

Stm::RwLock g_StoreCacheLock;

void CountLiveObject() { g_LiveObjects.fetch_add(1, std::memory_order_acq_rel); }

void UncountLiveObject() {
  if (g_LiveObjects.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard guard(g_LifeLock);
  // A new storage may have been made since the count reached zero.
  if (g_LiveObjects.load(std::memory_order_acquire) == 0) CloseLocked();
}

template <typename I>
StorageObject<I>::StorageObject() : QVComponent<I>(nullptr) {
  CountLiveObject();
}

template <typename I>
StorageObject<I>::~StorageObject() {
  UncountLiveObject();
}

template <typename I>
NTSTATUS StorageObject<I>::QueryInterface(std::uint32_t iid, void** out) {
  const NTSTATUS status = QVComponent<I>::QueryInterface(iid, out);
  return status == STATUS_NOINTERFACE ? STATUS_NOT_SUPPORTED : status;
}

template class StorageObject<IStorage>;
template class StorageObject<IStore>;
template class StorageObject<ICollection>;
template class StorageObject<IRecord>;
template class StorageObject<IEnumeration>;

NTSTATUS InitializeStorageManager() {
  std::lock_guard guard(g_LifeLock);
  const NTSTATUS status = InitializeLocked();
  if (!NT_SUCCESS(status)) CloseLocked();
  return status;
}

void CloseStorageManager() {
  std::lock_guard guard(g_LifeLock);
  CloseLocked();
}

NTSTATUS CreateStorageManager(const _STM_STORES* stores, IStorage** storage) {
  if (storage == nullptr) return STATUS_INVALID_PARAMETER;
  *storage = nullptr;
  if (stores == nullptr || (stores->StoreCount != 0 && stores->Stores == nullptr)) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow) Storage(stores);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = InitializeStorageManager();
  if (!NT_SUCCESS(status)) {
    created->Release();
    return status;
  }
  *storage = created;
  return STATUS_SUCCESS;
}

NTSTATUS CloneInstance(void* /*context*/, IComponent** out) {
  if (out != nullptr) *out = nullptr;
  return STATUS_UNSUCCESSFUL;
}

_STM_RECORD_DESCRIPTOR* AllocateRecordDescriptor(std::uint32_t fieldCount) {
  const std::uint64_t fieldBytes = std::uint64_t{fieldCount} * sizeof(_STM_DATA_DESCRIPTOR);
  if (fieldBytes > 0xFFFFFFFFu) return nullptr;
  const std::size_t size = sizeof(_STM_RECORD_DESCRIPTOR) + static_cast<std::size_t>(fieldBytes);
  void* block = AllocatePool(PagedPool, size, kPoolTag);
  if (block == nullptr) return nullptr;
  std::memset(block, 0, size);
  auto* descriptor = static_cast<_STM_RECORD_DESCRIPTOR*>(block);
  descriptor->FieldCount = fieldCount;
  descriptor->Fields = reinterpret_cast<_STM_DATA_DESCRIPTOR*>(descriptor + 1);
  return descriptor;
}

void FreeRecordDescriptor(_STM_RECORD_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return;
  for (std::uint32_t i = 0; i < descriptor->FieldCount; ++i) FreePool(descriptor->Fields[i].Buffer);
  FreePool(descriptor, kPoolTag);
}

// ---- Storage ----

Storage::~Storage() {
  Store* released[kServedStores] = {};
  {
    std::unique_lock guard(g_StoreCacheLock);
    for (std::uint32_t i = 0; i < kServedStores; ++i) {
      released[i] = std::exchange(cache_[i], nullptr);
      if (released[i] != nullptr) released[i]->Detach();
    }
  }
  for (Store* store : released) {
    if (store != nullptr) store->Release();
  }
}

const _STM_STORE_DEFINITION* Storage::FindDefinition(const GUID& storeId) const {
  const std::uint32_t served = stores_->StoreCount < kServedStores ? stores_->StoreCount : kServedStores;
  for (std::uint32_t i = 0; i < served; ++i) {
    if (stores_->Stores[i].StoreGuid == storeId) return &stores_->Stores[i];
  }
  return nullptr;
}

Store* Storage::FindCached(const GUID& storeId) const {
  for (Store* store : cache_) {
    if (store != nullptr && store->Id() == storeId) return store;
  }
  return nullptr;
}

bool Storage::Uncache(Store* store) {
  for (Store*& slot : cache_) {
    if (slot == store) {
      slot = nullptr;
      store->Detach();
      return true;
    }
  }
  return false;
}

NTSTATUS Storage::OpenStore(const GUID* storeId, IStore** store) {
  if (storeId == nullptr || store == nullptr) return STATUS_INVALID_PARAMETER;
  *store = nullptr;
  const _STM_STORE_DEFINITION* definition = FindDefinition(*storeId);
  if (definition == nullptr) return STATUS_INVALID_PARAMETER;
  {
    std::shared_lock guard(g_StoreCacheLock);
    if (Store* cached = FindCached(*storeId)) {
      cached->AddRef();
      *store = cached;
      return STATUS_SUCCESS;
    }
  }
  std::unique_lock guard(g_StoreCacheLock);
  if (Store* cached = FindCached(*storeId)) {
    cached->AddRef();
    *store = cached;
    return STATUS_SUCCESS;
  }
  Store** slot = nullptr;
  for (Store*& candidate : cache_) {
    if (slot == nullptr && candidate == nullptr) slot = &candidate;
  }
  if (slot == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const _STM_STORAGE_CALLBACKS* callbacks = GetVolatileStoreCallbacks();
  if (!StmCallbacksVersionOk(callbacks)) return STATUS_REVISION_MISMATCH;
  void* handle = nullptr;
  const NTSTATUS status = callbacks->OpenStore(storeId, nullptr, &handle);
  if (!NT_SUCCESS(status)) return status;
  auto* created = new (std::nothrow) Store(this, definition, callbacks, handle);
  if (created == nullptr) {
    callbacks->CloseStore(handle);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  created->AddRef();  // the cache's reference
  *slot = created;
  *store = created;
  return STATUS_SUCCESS;
}

// ---- Store ----

Store::Store(Storage* storage, const _STM_STORE_DEFINITION* definition, const _STM_STORAGE_CALLBACKS* callbacks,
             void* handle)
    : storage_(storage), definition_(definition), callbacks_(callbacks), handle_(handle) {
  std::lock_guard guard(g_LiveStoresLock);
  InsertTailList(&g_LiveStores, &live_.link);
}

Store::~Store() {
  // Under the cache lock a deletion through another store object is either done (and cleared this
  // one's handle) or not begun.
  std::shared_lock cacheGuard(g_StoreCacheLock);
  {
    std::lock_guard guard(g_LiveStoresLock);
    RemoveEntryList(&live_.link);
  }
  if (void* handle = Handle()) callbacks_->CloseStore(handle);
}

NTSTATUS Store::Flush() {
  std::shared_lock guard(g_StoreCacheLock);
  void* handle = Handle();
  return handle != nullptr ? callbacks_->FlushStore(handle) : STATUS_INVALID_HANDLE;
}

NTSTATUS Store::Delete() {
  // The store objects over this root: this one and those of other storages with the same store
  // definitions. Each holds a reference here; one more for each that leaves its storage's cache.
  std::vector<std::pair<Store*, bool>> sharing;
  NTSTATUS status = STATUS_INVALID_HANDLE;
  {
    std::unique_lock guard(g_StoreCacheLock);
    void* handle = Handle();
    if (handle == nullptr) return STATUS_INVALID_HANDLE;
    {
      // No store object is made while the cache lock is held, so the list only shrinks from here on.
      std::lock_guard live(g_LiveStoresLock);
      std::size_t count = 0;
      for (LIST_ENTRY* link = g_LiveStores.Flink; link != &g_LiveStores; link = link->Flink) ++count;
      try {
        sharing.reserve(count);
      } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      for (LIST_ENTRY* link = g_LiveStores.Flink; link != &g_LiveStores; link = link->Flink) {
        Store* store = CONTAINING_RECORD(link, StoreLink, link)->owner;
        if (store->Handle() == handle && store->TryAddRef()) sharing.emplace_back(store, false);
      }
    }
    for (const auto& [store, uncached] : sharing) OpenCollections::CloseEnumerationsOf(store);
    status = callbacks_->DeleteStore(handle);
    if (NT_SUCCESS(status)) {
      std::lock_guard live(g_LiveStoresLock);
      for (LIST_ENTRY* link = g_LiveStores.Flink; link != &g_LiveStores; link = link->Flink) {
        Store* store = CONTAINING_RECORD(link, StoreLink, link)->owner;
        if (store->Handle() == handle) store->handle_.store(nullptr, std::memory_order_release);
      }
    }
    // A later OpenStore makes a new store instead of handing out a deleted one.
    for (auto& [store, uncached] : sharing) {
      if (NT_SUCCESS(status) && store->storage_ != nullptr) uncached = store->storage_->Uncache(store);
    }
  }
  for (const auto& [store, uncached] : sharing) {
    if (uncached) store->Release();
    store->Release();
  }
  return status;
}

NTSTATUS Store::OpenCollection(const GUID* collectionId, ICollection** collection) {
  if (collectionId == nullptr || collection == nullptr) return STATUS_INVALID_PARAMETER;
  *collection = nullptr;
  const _STM_COLLECTION_DEFINITION* definition = nullptr;
  for (std::uint32_t i = 0; i < definition_->CollectionCount && definition_->Collections != nullptr; ++i) {
    if (definition_->Collections[i].CollectionGuid == *collectionId) {
      definition = &definition_->Collections[i];
      break;
    }
  }
  if (definition == nullptr) return STATUS_INVALID_PARAMETER;
  Collection* created = nullptr;
  NTSTATUS status;
  {
    // The store cannot be deleted while its collection is looked up or created.
    std::shared_lock storeGuard(g_StoreCacheLock);
    if (Handle() == nullptr) return STATUS_INVALID_HANDLE;

    std::lock_guard guard(OpenCollections::Lock());
    if (Collection* open = OpenCollections::Find(this, *collectionId); open != nullptr && open->TryAddRef()) {
      *collection = open;
      return STATUS_SUCCESS;
    }
    std::uint32_t firstLock = 0;
    std::uint32_t lockCount = 0;
    status = Locker::Reserve(*collectionId, &firstLock, &lockCount);
    if (!NT_SUCCESS(status)) return status;
    created = new (std::nothrow) Collection(this, definition, firstLock, lockCount);
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = created->Open();
    if (NT_SUCCESS(status)) status = OpenCollections::Insert(created);
  }
  // Released outside the locks: its destruction takes them.
  if (!NT_SUCCESS(status)) {
    created->Release();
    return status;
  }
  *collection = created;
  return STATUS_SUCCESS;
}

}  // namespace StorageManager

#include "Source/Core/Storage/NameCache.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "Source/Core/Containers/AvlTable.h"
#include "Source/Core/Storage/StorageLock.h"
#include "Source/Core/Strings/UnicodeString.h"

struct _NAME_CACHE {
  STM_ALLOCATE_FUNCTION allocate;
  STM_FREE_FUNCTION free;
  POOL_TYPE poolType;
  Stm::RwLock lock;
  RTL_AVL_TABLE entries;  // elements are NAME_CACHE_ENTRY records
};

namespace {

constexpr std::uint32_t kPoolTag = PoolTag("QVnc");

RTL_GENERIC_COMPARE_RESULTS CompareEntries(_RTL_AVL_TABLE*, void* first, void* second) {
  return CompareStoreNames(&static_cast<NAME_CACHE_ENTRY*>(first)->Name, &static_cast<NAME_CACHE_ENTRY*>(second)->Name);
}

void* AllocateNode(_RTL_AVL_TABLE* table, std::uint32_t size) {
  auto* cache = static_cast<NAME_CACHE*>(table->TableContext);
  return cache->allocate(cache->poolType, size, kPoolTag);
}

void FreeNode(_RTL_AVL_TABLE* table, void* node) {
  static_cast<NAME_CACHE*>(table->TableContext)->free(node, kPoolTag);
}

std::atomic_ref<std::uint32_t> References(NAME_CACHE_ENTRY* entry) {
  return std::atomic_ref<std::uint32_t>(entry->ReferenceCount);
}

bool ValidName(const UNICODE_STRING* name) { return name != nullptr && (name->Length == 0 || name->Buffer != nullptr); }

// The entry of `name` with one more reference, or null. The caller holds the lock, shared or exclusive:
// the count only reaches zero under the exclusive lock, so an entry found here is alive.
NAME_CACHE_ENTRY* FindAndReference(NAME_CACHE* cache, const UNICODE_STRING* name) {
  NAME_CACHE_ENTRY key{0, *name};
  auto* entry = static_cast<NAME_CACHE_ENTRY*>(RtlLookupElementGenericTableAvl(&cache->entries, &key));
  if (entry != nullptr) References(entry).fetch_add(1, std::memory_order_relaxed);
  return entry;
}

}  // namespace

RTL_GENERIC_COMPARE_RESULTS CompareStoreNames(const UNICODE_STRING* a, const UNICODE_STRING* b) {
  const std::int32_t order = RtlCompareUnicodeString(a, b, false);
  if (order < 0) return GenericLessThan;
  return order > 0 ? GenericGreaterThan : GenericEqual;
}

NTSTATUS NameCacheInitialize(STM_ALLOCATE_FUNCTION allocate, STM_FREE_FUNCTION free, bool paged, NAME_CACHE** cache) {
  if (allocate == nullptr || free == nullptr || cache == nullptr) return STATUS_INVALID_PARAMETER;
  const POOL_TYPE poolType = paged ? PagedPool : NonPagedPool;
  void* block = allocate(poolType, sizeof(NAME_CACHE), kPoolTag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* created = new (block) NAME_CACHE{allocate, free, poolType, {}, {}};
  RtlInitializeGenericTableAvl(&created->entries, &CompareEntries, &AllocateNode, &FreeNode, created);
  *cache = created;
  return STATUS_SUCCESS;
}

void NameCacheDestroy(NAME_CACHE* cache) {
  if (cache == nullptr) return;
  while (void* element = RtlEnumerateGenericTableAvl(&cache->entries, true)) {
    NAME_CACHE_ENTRY entry = *static_cast<NAME_CACHE_ENTRY*>(element);
    RtlDeleteElementGenericTableAvl(&cache->entries, &entry);
    cache->free(entry.Name.Buffer, kPoolTag);
  }
  const STM_FREE_FUNCTION free = cache->free;
  cache->~NAME_CACHE();
  free(cache, kPoolTag);
}

NTSTATUS NameCacheAddEntry(NAME_CACHE* cache, const UNICODE_STRING* name, NAME_CACHE_ENTRY** entry) {
  if (cache == nullptr || !ValidName(name) || entry == nullptr) return STATUS_INVALID_PARAMETER;
  {
    std::shared_lock guard(cache->lock);
    if (NAME_CACHE_ENTRY* found = FindAndReference(cache, name)) {
      *entry = found;
      return STATUS_SUCCESS;
    }
  }
  std::unique_lock guard(cache->lock);
  // Another thread may have inserted the name between the two locks.
  if (NAME_CACHE_ENTRY* found = FindAndReference(cache, name)) {
    *entry = found;
    return STATUS_SUCCESS;
  }
  auto* copy = static_cast<char16_t*>(cache->allocate(cache->poolType, name->Length + sizeof(char16_t), kPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (name->Length != 0) std::memcpy(copy, name->Buffer, name->Length);
  copy[name->Length / sizeof(char16_t)] = 0;
  const NAME_CACHE_ENTRY fresh{1, {name->Length, static_cast<std::uint16_t>(name->Length), copy}};
  bool isNew = false;
  void* inserted = RtlInsertElementGenericTableAvl(&cache->entries, &fresh, sizeof(fresh), &isNew);
  if (inserted == nullptr) {
    cache->free(copy, kPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *entry = static_cast<NAME_CACHE_ENTRY*>(inserted);
  return STATUS_SUCCESS;
}

NTSTATUS NameCacheLookupEntry(NAME_CACHE* cache, const UNICODE_STRING* name, NAME_CACHE_ENTRY** entry) {
  if (cache == nullptr || !ValidName(name) || entry == nullptr) return STATUS_INVALID_PARAMETER;
  std::shared_lock guard(cache->lock);
  NAME_CACHE_ENTRY* found = FindAndReference(cache, name);
  if (found == nullptr) return STATUS_NOT_FOUND;
  *entry = found;
  return STATUS_SUCCESS;
}

void NameCacheReleaseEntry(NAME_CACHE* cache, NAME_CACHE_ENTRY* entry) {
  if (cache == nullptr || entry == nullptr) return;
  std::unique_lock guard(cache->lock);
  if (References(entry).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  char16_t* text = entry->Name.Buffer;
  const NAME_CACHE_ENTRY key = *entry;
  RtlDeleteElementGenericTableAvl(&cache->entries, &key);
  cache->free(text, kPoolTag);
}

void NameCacheRetrieveString(const NAME_CACHE_ENTRY* entry, UNICODE_STRING* name) {
  if (entry != nullptr && name != nullptr) *name = entry->Name;
}

std::uint32_t NameCacheEntryCount(NAME_CACHE* cache) {
  if (cache == nullptr) return 0;
  std::shared_lock guard(cache->lock);
  return RtlNumberGenericTableElementsAvl(&cache->entries);
}

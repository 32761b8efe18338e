#pragma once
// A reference-counted cache of names: equal names share one entry and one copy of the string. Entries
// sit in an ordered table under the cache's own reader-writer lock; an entry is freed when its last
// reference is released, and destroying the cache frees every entry whatever its count.

#include <cstddef>
#include <cstdint>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Containers/GenericCompare.h"
#include "Source/Core/Memory/Pool.h"

using STM_ALLOCATE_FUNCTION = void* (*)(POOL_TYPE poolType, std::size_t size, std::uint32_t tag);
using STM_FREE_FUNCTION = void (*)(void* block, std::uint32_t tag);

struct _NAME_CACHE;
using NAME_CACHE = _NAME_CACHE;

struct _NAME_CACHE_ENTRY {
  std::uint32_t ReferenceCount;  // changed atomically
  UNICODE_STRING Name;           // the cache's own copy
};
using NAME_CACHE_ENTRY = _NAME_CACHE_ENTRY;

NTSTATUS NameCacheInitialize(STM_ALLOCATE_FUNCTION allocate, STM_FREE_FUNCTION free, bool paged, NAME_CACHE** cache);
// Frees every entry and the cache.
void NameCacheDestroy(NAME_CACHE* cache);
// The entry of `name` with one more reference; inserted with one reference when absent.
NTSTATUS NameCacheAddEntry(NAME_CACHE* cache, const UNICODE_STRING* name, NAME_CACHE_ENTRY** entry);
// The entry of `name` with one more reference; STATUS_NOT_FOUND when absent.
NTSTATUS NameCacheLookupEntry(NAME_CACHE* cache, const UNICODE_STRING* name, NAME_CACHE_ENTRY** entry);
// Drops one reference; the last frees the entry and its string.
void NameCacheReleaseEntry(NAME_CACHE* cache, NAME_CACHE_ENTRY* entry);
// A view of the cached string, valid while the caller holds a reference.
void NameCacheRetrieveString(const NAME_CACHE_ENTRY* entry, UNICODE_STRING* name);
std::uint32_t NameCacheEntryCount(NAME_CACHE* cache);

// Case-sensitive order of two names (the order of the cache and of the volatile store's records).
RTL_GENERIC_COMPARE_RESULTS CompareStoreNames(const UNICODE_STRING* a, const UNICODE_STRING* b);

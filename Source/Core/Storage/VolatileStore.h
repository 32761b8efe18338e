#pragma once
// The volatile store: stores (by GUID), collections (by GUID) split into partitions, records (by name)
// and named values, all in memory and behind the storage operation table. Nothing is ever written to
// disk; flushing and closing a store do nothing.
//
// Locking: the store table's lock guards store creation and deletion, each store root's lock its
// collection table, each partition's lock its record table (inserting, finding, removing and stepping
// through records), and the name cache has its own lock. Values and the deleted mark of a record are
// guarded by the caller, which holds the storage manager's partition lock (shared to read, exclusive
// to change). Record reference counts change atomically.

#include <cstddef>
#include <cstdint>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Storage/NameCache.h"
#include "Source/Core/Storage/StorageCallbacks.h"

// The store table holds five stores at most.
inline constexpr std::uint32_t kVolatileStoreSlots = 5;
// Longest record name in bytes.
inline constexpr std::uint32_t kVolatileRecordNameMaxBytes = 0xFFFD;

const _STM_STORAGE_CALLBACKS* GetVolatileStoreCallbacks();

// Clears the store table, creates its lock and the name cache and takes the default memory functions
// unless both were set before. A name-cache failure closes everything again and is returned.
NTSTATUS InitializeVolatileStores();
// Frees every store, the name cache and the table, and forgets the memory functions.
void CloseVolatileStores();
// Frees every store and keeps the table, the name cache and the memory functions.
void DeleteVolatileStores();

// The default memory functions: the core's pool (a request for 0 bytes gets 1 byte).
void* StmAllocatePoolWithTag(POOL_TYPE poolType, std::size_t size, std::uint32_t tag);
void StmFreePoolWithTag(void* block, std::uint32_t tag);
// Memory functions for every object of the store; set both before InitializeVolatileStores.
void SetVolatileStoreMemoryFunctions(STM_ALLOCATE_FUNCTION allocate, STM_FREE_FUNCTION free);
// The name cache of the value names (null while the stores are closed).
NAME_CACHE* VolatileStoreNameCache();

// The table's entries. Handles are the store's objects; each entry checks the object's signature.
NTSTATUS VolatileOpenStore(const GUID* storeId, std::uint8_t* created, void** store);
NTSTATUS VolatileCloseStore(void* store);
NTSTATUS VolatileFlushStore(void* store);
// Frees the store with all it holds; STATUS_NOT_FOUND when it is not in the table.
NTSTATUS VolatileDeleteStore(void* store);
// The volatile flag must be set (else STATUS_INVALID_PARAMETER_2). An existing collection is returned as
// found; a new one gets `partitionCount` partitions.
NTSTATUS VolatileCreateCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId,
                                  std::uint32_t partitionCount, void** collection);
// As CreateCollection; a new collection gets one partition.
NTSTATUS VolatileOpenCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId, void** collection);
NTSTATUS VolatileCloseCollection(void* collection);
// Frees the collection with every record at once, whatever their references.
NTSTATUS VolatileDeleteCollection(void* collection);
// STATUS_NOT_FOUND for an index at or above the partition count.
NTSTATUS VolatileOpenPartition(void* collection, std::uint32_t partitionIndex, void** partition);
NTSTATUS VolatileClosePartition(void* partition);
// Finds or inserts the record and adds a reference. The volatile flag must be set (else
// STATUS_INVALID_PARAMETER_3); a record marked deleted: STATUS_KEY_DELETED; a name above 0xFFFD bytes:
// STATUS_INTEGER_OVERFLOW.
NTSTATUS VolatileCreateRecord(void* partition, const UNICODE_STRING* name, std::uint8_t isVolatile, void** record,
                              std::uint8_t* created);
// Adds a reference; absent: STATUS_OBJECT_NAME_NOT_FOUND; marked deleted: STATUS_KEY_DELETED.
NTSTATUS VolatileOpenRecord(void* partition, const UNICODE_STRING* name, void** record);
// Drops a reference; the last one of a record marked deleted removes it from its partition and frees it.
NTSTATUS VolatileCloseRecord(void* record);
// Marks the record deleted; it is freed at its last close.
NTSTATUS VolatileDeleteRecord(void* record);
// Writes the descriptor's BufferLength bytes at Buffer as the value `name`.
NTSTATUS VolatileWriteAttribute(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value);
// Absent: STATUS_OBJECT_NAME_NOT_FOUND. DataLength gets the stored length; a buffer shorter than the
// value: STATUS_BUFFER_TOO_SMALL (also in Status) and nothing copied.
NTSTATUS VolatileReadAttribute(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value);
// Success also when absent.
NTSTATUS VolatileDeleteAttribute(void* record, const UNICODE_STRING* name);
// An enumeration of one partition's records in name order, starting before the first.
NTSTATUS VolatileOpenEnumeration(void* partition, void* reserved, void** enumeration);
NTSTATUS VolatileCloseEnumeration(void* enumeration);
// The first (or next) record not marked deleted, with a reference added; after the last:
// STATUS_NOT_FOUND.
NTSTATUS VolatileFindFirstRecord(void* enumeration, void** record);
NTSTATUS VolatileFindNextRecord(void* enumeration, void** record);

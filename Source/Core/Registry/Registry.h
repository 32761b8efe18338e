#pragma once
// The registry store: a small persistent tree of named values kept in one file, Registry.bin. It is
// reached through its storage operation table; the functions below are that table's entries and the
// store's life cycle. Until QvRegistryInitialize succeeds the store is unstarted and every operation
// answers STATUS_STORE_NOT_STARTED (the daemon never starts it).
//
// One recursive mutex serialises every operation on the tree; every operation also holds the store's
// rundown protection, which QvRegistryFinalize waits out before it frees the tree.

#include <cstdint>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Storage/StorageCallbacks.h"

// The store's file, before the root prefix is applied.
inline constexpr const char* kRegistryPathname = "/Library/QV/Registry.bin";

// QvRegistryInitializeAtPath on the system path of kRegistryPathname.
NTSTATUS QvRegistryInitialize();
// Opens (creating if missing, mode 0660) and loads the file. Loading keeps every element before the
// first bad one; an empty or new file gives an empty tree. A file that cannot be read fails the start,
// so that a later write cannot replace its contents with an empty tree.
NTSTATUS QvRegistryInitializeAtPath(const UNICODE_STRING* path);
// Writes the file, waits for running operations, frees the tree; unstarted afterwards. Returns the
// write's status.
NTSTATUS QvRegistryFinalize();

// printf-style sink of the debug dump.
using QvRegistryPrintSink = int (*)(const char* format, ...);
void QvRegistryDebug(QvRegistryPrintSink print);

const _STM_STORAGE_CALLBACKS* GetRegistryCallbacks();

// The table's entries.
NTSTATUS QvRegistryOpenStore(const GUID* storeId, std::uint8_t* created, void** store);
NTSTATUS QvRegistryCloseStore(void* store);
// Writes the whole tree to a temporary file beside the store's file, syncs it and renames it over the
// file. Up to three tries; on failure the previous file stays as it was and the last error is returned.
NTSTATUS QvRegistryFlushStore(void* store);
// Removes the node (store, collection or record) with everything below it. The file is written by the
// next close or flush.
NTSTATUS QvRegistryDeleteRecord(void* node);
NTSTATUS QvRegistryCreateCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId,
                                    std::uint32_t partitionCount, void** collection);
NTSTATUS QvRegistryOpenCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId, void** collection);
NTSTATUS QvRegistryCloseCollection(void* collection);
// One partition per collection: the partition is the collection itself.
NTSTATUS QvRegistryOpenPartition(void* collection, std::uint32_t partitionIndex, void** partition);
NTSTATUS QvRegistryClosePartition(void* partition);
NTSTATUS QvRegistryCreateRecord(void* collection, const UNICODE_STRING* name, std::uint8_t isVolatile, void** record,
                                std::uint8_t* created);
NTSTATUS QvRegistryOpenRecord(void* collection, const UNICODE_STRING* name, void** record);
NTSTATUS QvRegistryCloseRecord(void* record);
NTSTATUS QvRegistryWriteAttribute(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value);
// STATUS_NOT_FOUND when absent. Otherwise success, with DataLength = the stored length and Status =
// STATUS_BUFFER_TOO_SMALL (nothing copied) when the buffer is shorter than the value.
NTSTATUS QvRegistryReadAttribute(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value);
NTSTATUS QvRegistryDeleteAttribute(void* record, const UNICODE_STRING* name);
NTSTATUS QvRegistryOpenEnumeration(void* collection, void* reserved, void** enumeration);
NTSTATUS QvRegistryCloseEnumeration(void* enumeration);
// The first call yields the collection's first record, each further one the next; after the last,
// STATUS_NOT_FOUND from then on.
NTSTATUS QvRegistryFindNextRecordByLocation(void* enumeration, void** record);

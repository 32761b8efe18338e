#pragma once
// Process-wide state of the storage manager shared by its objects.

#include <cstdint>
#include <mutex>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "Source/Core/Storage/StorageLock.h"

namespace StorageManager {

class Collection;
class Store;

// Guards every storage's store cache, and every handle of the stores against deletion: deleting a store
// or a collection (which frees its records) holds it exclusively, and every use of a store, collection,
// record or enumeration handle holds it shared. Not recursive: an object is never released under it.
extern Stm::RwLock g_StoreCacheLock;

// Every object of the manager is counted; the last one to go closes the manager.
void CountLiveObject();
void UncountLiveObject();

// The open collections, one per store object and collection GUID, under one recursive mutex that also
// serialises collection deletion.
namespace OpenCollections {

void Initialize();
void Close();
std::recursive_mutex& Lock();
// The caller holds Lock().
Collection* Find(const Store* store, const GUID& collectionId);
// Inserts or replaces the entry of the collection's store and GUID.
NTSTATUS Insert(Collection* collection);
// Closes the open enumerations of every open collection of `store`.
void CloseEnumerationsOf(const Store* store);
// Closes the open enumerations of every collection object over the store's collection `handle` (one
// per store object of the same store).
void CloseEnumerationsOn(void* handle);
// After the store's collection `handle` was deleted: every collection object over it answers an
// invalid handle from now on and leaves the table, so a later OpenCollection makes a new one.
void ForgetDeleted(void* handle);
// Removes the entry when it still names `collection`.
void Remove(Collection* collection);

}  // namespace OpenCollections

}  // namespace StorageManager

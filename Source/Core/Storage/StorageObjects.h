#pragma once
// The storage manager's objects behind its interfaces, and the process-wide state they share.

#include <atomic>
#include <cstdint>

#include "NtCompat/ListEntry.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Storage/StorageManager.h"

namespace StorageManager {

// Every object of the manager counts itself as live; the last one to go closes the manager, and a
// failed QueryInterface answers STATUS_NOT_SUPPORTED.
template <typename I>
class StorageObject : public QVComponent<I> {
 public:
  StorageObject();
  ~StorageObject() override;
  NTSTATUS QueryInterface(std::uint32_t iid, void** out) override;
};

class Store;
class Collection;
class Enumeration;

// An enumeration's place in its collection's list of open enumerations.
struct EnumerationLink {
  LIST_ENTRY link;
  Enumeration* owner;
};

// A store's place in the list of live stores.
struct StoreLink {
  LIST_ENTRY link;
  Store* owner;
};

class Storage final : public StorageObject<IStorage> {
 public:
  explicit Storage(const _STM_STORES* stores) : stores_(stores) {}
  ~Storage() override;
  NTSTATUS OpenStore(const GUID* storeId, IStore** store) override;
  // Takes `store` out of the cache (the caller holds the cache lock exclusively); true when it was there.
  bool Uncache(Store* store);

 private:
  static constexpr std::uint32_t kServedStores = 5;
  const _STM_STORE_DEFINITION* FindDefinition(const GUID& storeId) const;
  Store* FindCached(const GUID& storeId) const;

  const _STM_STORES* stores_;
  Store* cache_[kServedStores] = {};  // guarded by the store cache lock; each holds a reference
};

class Store final : public StorageObject<IStore> {
 public:
  Store(Storage* storage, const _STM_STORE_DEFINITION* definition, const _STM_STORAGE_CALLBACKS* callbacks,
        void* handle);
  ~Store() override;
  NTSTATUS Flush() override;
  NTSTATUS OpenCollection(const GUID* collectionId, ICollection** collection) override;
  NTSTATUS Delete() override;

  const GUID& Id() const { return definition_->StoreGuid; }
  const _STM_STORAGE_CALLBACKS* Callbacks() const { return callbacks_; }
  void* Handle() const { return handle_.load(std::memory_order_acquire); }
  // The storage that caches this store forgets it (under the store cache lock).
  void Detach() { storage_ = nullptr; }

 private:
  Storage* storage_;  // guarded by the store cache lock; null once uncached
  const _STM_STORE_DEFINITION* definition_;
  const _STM_STORAGE_CALLBACKS* callbacks_;
  std::atomic<void*> handle_;  // null once deleted
  // Place in the list of every live store: storages with the same store definitions share the store's
  // root, which a deletion through any of them frees for all.
  StoreLink live_{{}, this};
};

class Collection final : public StorageObject<ICollection> {
 public:
  Collection(Store* store, const _STM_COLLECTION_DEFINITION* definition, std::uint32_t firstLock,
             std::uint32_t partitionCount);
  ~Collection() override;
  NTSTATUS WriteRecord(_STM_RECORD_DESCRIPTOR* descriptor, IRecord** record) override;
  NTSTATUS EnumerationOpen(IEnumeration** enumeration) override;
  NTSTATUS Delete() override;
  const _STM_COLLECTION_DEFINITION* GetCollectionDefinition() override { return definition_; }
  NTSTATUS AcquireLockByIndexShared(const _STM_DATA_DESCRIPTOR* indexKey,
                                    _STM_PARTITION_DESCRIPTOR* partition) override;
  NTSTATUS AcquireLockByIndexExclusive(const _STM_DATA_DESCRIPTOR* indexKey,
                                       _STM_PARTITION_DESCRIPTOR* partition) override;
  NTSTATUS ReleaseLock(const _STM_PARTITION_DESCRIPTOR* partition) override;
  NTSTATUS GetPartitionDescriptorByIndex(const _STM_DATA_DESCRIPTOR* indexKey,
                                         _STM_PARTITION_DESCRIPTOR* partition) override;
  NTSTATUS FindRecordByIndex(const _STM_DATA_DESCRIPTOR* indexKey, IRecord** record) override;

  // Creates the store's collection; called once, before the object is shared.
  NTSTATUS Open();
  Store* Owner() const { return store_; }
  const _STM_STORAGE_CALLBACKS* Callbacks() const { return store_->Callbacks(); }
  // The store's collection; null once it or its store is deleted (which freed it with its records).
  void* Handle() const { return store_->Handle() != nullptr ? handle_.load(std::memory_order_acquire) : nullptr; }
  std::uint32_t PartitionCount() const { return partitionCount_; }
  const _STM_RECORD_DEFINITION& RecordDefinition() const { return definition_->RecordDefinition; }
  // The open enumerations, which a deletion closes first (their store enumerations stand on records
  // that the deletion frees). The caller holds the open-collection lock.
  void Track(EnumerationLink* enumeration) { InsertTailList(&enumerations_, &enumeration->link); }
  void CloseEnumerations();
  // The store's collection was deleted through another collection object of the same GUID (a store
  // object of another storage); the caller holds the open-collection lock.
  void Forget() { handle_.store(nullptr, std::memory_order_release); }

 private:
  NTSTATUS PartitionOf(const _STM_DATA_DESCRIPTOR* indexKey, std::uint32_t* partition) const;
  NTSTATUS ReachRecord(void* handle, const _STM_DATA_DESCRIPTOR& key, void** stored, std::uint8_t* created) const;

  Store* store_;  // referenced
  const _STM_COLLECTION_DEFINITION* definition_;
  std::uint32_t firstLock_;
  std::uint32_t partitionCount_;
  std::atomic<void*> handle_{nullptr};  // null once deleted
  LIST_ENTRY enumerations_;             // EnumerationLink::link, under the open-collection lock
};

class Record final : public StorageObject<IRecord> {
 public:
  // Takes over one reference of the store's record.
  Record(Collection* collection, void* handle);
  ~Record() override;
  NTSTATUS Read(_STM_RECORD_DESCRIPTOR* descriptor) override;
  NTSTATUS Write(_STM_RECORD_DESCRIPTOR* descriptor) override;
  NTSTATUS Delete() override;

  // Writes the present fields from `firstField` on; the caller holds the store cache lock shared.
  NTSTATUS WriteFields(const _STM_RECORD_DESCRIPTOR* descriptor, std::uint32_t firstField);

 private:
  // The store's record; null once its collection or store is deleted (which freed it).
  void* Stored() const { return collection_->Handle() != nullptr ? handle_ : nullptr; }

  Collection* collection_;  // referenced
  void* handle_;
};

class Enumeration final : public StorageObject<IEnumeration> {
 public:
  explicit Enumeration(Collection* collection);
  ~Enumeration() override;
  NTSTATUS First(IRecord** record) override;
  NTSTATUS Next(IRecord** record) override;

  // Closes the open partition; the caller holds the store cache lock (exclusively, or shared with the
  // open-collection lock).
  void ClosePartition();

 private:
  // The next record from the open partition on, opening the following partitions as each runs out.
  NTSTATUS Advance(IRecord** record);

  Collection* collection_;  // referenced
  bool started_ = false;
  std::uint32_t partitionIndex_ = 0;
  void* partition_ = nullptr;
  void* enumeration_ = nullptr;  // of partition_; null before the first partition and after the last
  EnumerationLink link_{{}, this};
};

}  // namespace StorageManager

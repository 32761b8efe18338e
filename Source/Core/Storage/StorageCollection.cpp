#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "Source/Core/Containers/AvlTable.h"
#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Core/Identifiers/Guid.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Storage/StorageLocker.h"
#include "Source/Core/Storage/StorageManagerState.h"
#include "Source/Core/Storage/StorageObjects.h"

namespace StorageManager {

namespace {

constexpr std::uint32_t kPoolTag = PoolTag("QVsc");
// Seed of the CRC-32 that spreads index keys over partitions.
constexpr std::uint32_t kPartitionSeed = 71;
// Record names up to this many characters are built on the stack.
constexpr std::uint32_t kStackNameChars = 256;

// ---- names ----

// A field GUID as braced lower-case text, the name of the value that holds the field.
class ValueName {
 public:
  explicit ValueName(const GUID& fieldId) {
    name_ = {0, sizeof(text_), text_};
    status_ = RtlStringFromGUIDEx(&fieldId, &name_, false);
  }
  NTSTATUS Status() const { return status_; }
  const UNICODE_STRING* Get() const { return &name_; }

 private:
  char16_t text_[39];
  UNICODE_STRING name_;
  NTSTATUS status_;
};

// An index key as upper-case hexadecimal pairs joined by colons.
class RecordName {
 public:
  RecordName() = default;
  RecordName(const RecordName&) = delete;
  RecordName& operator=(const RecordName&) = delete;
  ~RecordName() { FreePool(heap_, kPoolTag); }

  NTSTATUS Build(const _STM_DATA_DESCRIPTOR& key) {
    const std::uint64_t chars = key.BufferLength == 0 ? 0 : std::uint64_t{key.BufferLength} * 3 - 1;
    if (chars * sizeof(char16_t) > 0xFFFF) return STATUS_INTEGER_OVERFLOW;
    char16_t* text = stack_;
    if (chars > kStackNameChars) {
      heap_ = static_cast<char16_t*>(AllocatePool(PagedPool, chars * sizeof(char16_t), kPoolTag));
      if (heap_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      text = heap_;
    }
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    const auto* bytes = static_cast<const std::uint8_t*>(key.Buffer);
    for (std::uint32_t i = 0; i < key.BufferLength; ++i) {
      char16_t* out = text + i * 3;
      if (i != 0) out[-1] = u':';
      out[0] = kDigits[bytes[i] >> 4];
      out[1] = kDigits[bytes[i] & 0xF];
    }
    const auto length = static_cast<std::uint16_t>(chars * sizeof(char16_t));
    name_ = {length, length, text};
    return STATUS_SUCCESS;
  }
  const UNICODE_STRING* Get() const { return &name_; }

 private:
  char16_t stack_[kStackNameChars];
  char16_t* heap_ = nullptr;
  UNICODE_STRING name_{};
};

// ---- descriptor checks ----

bool Present(const _STM_DATA_DESCRIPTOR& field) { return field.Buffer != nullptr || field.BufferLength != 0; }

bool SameShape(const _STM_RECORD_DEFINITION& definition, const _STM_RECORD_DESCRIPTOR* descriptor) {
  return descriptor != nullptr && descriptor->FieldCount != 0 && descriptor->FieldCount == definition.FieldCount &&
         descriptor->Fields != nullptr && definition.Fields != nullptr;
}

bool ValidForWrite(const _STM_RECORD_DEFINITION& definition, const _STM_RECORD_DESCRIPTOR* descriptor) {
  if (!SameShape(definition, descriptor) || !Present(descriptor->Fields[0])) return false;
  for (std::uint32_t i = 0; i < descriptor->FieldCount; ++i) {
    const _STM_DATA_DESCRIPTOR& field = descriptor->Fields[i];
    if (!Present(field)) continue;
    const _STM_FIELD_DEFINITION& type = definition.Fields[i];
    if (field.Buffer == nullptr) return false;
    if (type.Type == kFieldTypeGuid && field.BufferLength != sizeof(GUID)) return false;
    if (type.Type == kFieldTypeFixedSize && field.BufferLength != type.Size) return false;
    if (type.Type != kFieldTypeGuid && type.Type != kFieldTypeFixedSize && field.BufferLength > type.Size) return false;
  }
  return true;
}

bool ValidForRead(const _STM_RECORD_DEFINITION& definition, const _STM_RECORD_DESCRIPTOR* descriptor) {
  if (!SameShape(definition, descriptor)) return false;
  for (std::uint32_t i = 0; i < descriptor->FieldCount; ++i) {
    const _STM_DATA_DESCRIPTOR& field = descriptor->Fields[i];
    if ((field.Buffer == nullptr) != (field.BufferLength == 0) || field.Status != STATUS_SUCCESS) return false;
    if (field.Buffer == nullptr) continue;
    const _STM_FIELD_DEFINITION& type = definition.Fields[i];
    if (type.Type == kFieldTypeGuid && field.BufferLength < sizeof(GUID)) return false;
    if (type.Type == kFieldTypeFixedSize && field.BufferLength < type.Size) return false;
  }
  return true;
}

// ---- the open-collection table ----

struct OpenCollectionElement {
  const Store* store;
  GUID id;
  Collection* collection;
};

RTL_GENERIC_COMPARE_RESULTS CompareOpenCollections(_RTL_AVL_TABLE*, void* first, void* second) {
  const auto* a = static_cast<OpenCollectionElement*>(first);
  const auto* b = static_cast<OpenCollectionElement*>(second);
  if (a->store != b->store) return a->store < b->store ? GenericLessThan : GenericGreaterThan;
  return CompareGuids(&a->id, &b->id);
}

void* AllocateOpenCollectionNode(_RTL_AVL_TABLE*, std::uint32_t size) {
  return AllocatePool(PagedPool, size, kPoolTag);
}
void FreeOpenCollectionNode(_RTL_AVL_TABLE*, void* node) { FreePool(node, kPoolTag); }

std::recursive_mutex g_CollectionsLock;
RTL_AVL_TABLE g_OpenCollections;

OpenCollectionElement* FindElement(const Store* store, const GUID& id) {
  OpenCollectionElement key{store, id, nullptr};
  return static_cast<OpenCollectionElement*>(RtlLookupElementGenericTableAvl(&g_OpenCollections, &key));
}

}  // namespace

namespace OpenCollections {

void Initialize() {
  std::lock_guard guard(g_CollectionsLock);
  RtlInitializeGenericTableAvl(&g_OpenCollections, &CompareOpenCollections, &AllocateOpenCollectionNode,
                               &FreeOpenCollectionNode, nullptr);
}

void Close() {
  std::lock_guard guard(g_CollectionsLock);
  while (void* element = RtlEnumerateGenericTableAvl(&g_OpenCollections, true)) {
    const OpenCollectionElement entry = *static_cast<OpenCollectionElement*>(element);
    RtlDeleteElementGenericTableAvl(&g_OpenCollections, &entry);
  }
}

std::recursive_mutex& Lock() { return g_CollectionsLock; }

Collection* Find(const Store* store, const GUID& collectionId) {
  OpenCollectionElement* found = FindElement(store, collectionId);
  return found != nullptr ? found->collection : nullptr;
}

NTSTATUS Insert(Collection* collection) {
  std::lock_guard guard(g_CollectionsLock);
  const GUID& id = collection->GetCollectionDefinition()->CollectionGuid;
  if (OpenCollectionElement* found = FindElement(collection->Owner(), id)) {
    found->collection = collection;
    return STATUS_SUCCESS;
  }
  const OpenCollectionElement element{collection->Owner(), id, collection};
  bool isNew = false;
  return RtlInsertElementGenericTableAvl(&g_OpenCollections, &element, sizeof(element), &isNew) != nullptr
             ? STATUS_SUCCESS
             : STATUS_INSUFFICIENT_RESOURCES;
}

void CloseEnumerationsOf(const Store* store) {
  std::lock_guard guard(g_CollectionsLock);
  void* cursor = nullptr;
  while (void* element = RtlEnumerateGenericTableWithoutSplayingAvl(&g_OpenCollections, &cursor)) {
    const auto* entry = static_cast<OpenCollectionElement*>(element);
    if (entry->store == store) entry->collection->CloseEnumerations();
  }
}

void CloseEnumerationsOn(void* handle) {
  std::lock_guard guard(g_CollectionsLock);
  void* cursor = nullptr;
  while (void* element = RtlEnumerateGenericTableWithoutSplayingAvl(&g_OpenCollections, &cursor)) {
    const auto* entry = static_cast<OpenCollectionElement*>(element);
    if (entry->collection->Handle() == handle) entry->collection->CloseEnumerations();
  }
}

void ForgetDeleted(void* handle) {
  std::lock_guard guard(g_CollectionsLock);
  for (bool removed = true; removed;) {
    removed = false;
    void* cursor = nullptr;
    while (void* element = RtlEnumerateGenericTableWithoutSplayingAvl(&g_OpenCollections, &cursor)) {
      const OpenCollectionElement entry = *static_cast<OpenCollectionElement*>(element);
      if (entry.collection->Handle() != handle) continue;
      entry.collection->Forget();
      // The walk starts again: the deletion moves the table's links.
      RtlDeleteElementGenericTableAvl(&g_OpenCollections, &entry);
      removed = true;
      break;
    }
  }
}

void Remove(Collection* collection) {
  std::lock_guard guard(g_CollectionsLock);
  const GUID& id = collection->GetCollectionDefinition()->CollectionGuid;
  OpenCollectionElement* found = FindElement(collection->Owner(), id);
  if (found != nullptr && found->collection == collection) {
    const OpenCollectionElement key = *found;
    RtlDeleteElementGenericTableAvl(&g_OpenCollections, &key);
  }
}

}  // namespace OpenCollections

// ---- Collection ----

Collection::Collection(Store* store, const _STM_COLLECTION_DEFINITION* definition, std::uint32_t firstLock,
                       std::uint32_t partitionCount)
    : store_(store), definition_(definition), firstLock_(firstLock), partitionCount_(partitionCount) {
  InitializeListHead(&enumerations_);
  store_->AddRef();
}

void Collection::CloseEnumerations() {
  for (LIST_ENTRY* link = enumerations_.Flink; link != &enumerations_; link = link->Flink) {
    CONTAINING_RECORD(link, EnumerationLink, link)->owner->ClosePartition();
  }
}

Collection::~Collection() {
  OpenCollections::Remove(this);
  {
    std::shared_lock guard(g_StoreCacheLock);
    if (void* handle = Handle()) Callbacks()->CloseCollection(handle);
  }
  store_->Release();
}

NTSTATUS Collection::Open() {
  void* handle = nullptr;
  const NTSTATUS status = Callbacks()->CreateCollection(store_->Handle(), definition_->IsVolatile,
                                                        &definition_->CollectionGuid, partitionCount_, &handle);
  if (NT_SUCCESS(status)) handle_.store(handle, std::memory_order_release);
  return status;
}

NTSTATUS Collection::Delete() {
  // Exclusive: no thread is inside a record, enumeration or collection operation of this collection
  // while its records are freed. In the order of Store::OpenCollection.
  std::unique_lock storeGuard(g_StoreCacheLock);
  std::lock_guard guard(OpenCollections::Lock());
  void* handle = Handle();
  if (handle == nullptr) return STATUS_INVALID_HANDLE;
  // The store's collection may also be open through the store objects of other storages.
  OpenCollections::CloseEnumerationsOn(handle);
  const NTSTATUS status = Callbacks()->DeleteCollection(handle);
  if (!NT_SUCCESS(status)) return status;
  // A later OpenCollection makes a new collection instead of handing out this deleted one.
  OpenCollections::ForgetDeleted(handle);
  handle_.store(nullptr, std::memory_order_release);
  return STATUS_SUCCESS;
}

NTSTATUS Collection::PartitionOf(const _STM_DATA_DESCRIPTOR* indexKey, std::uint32_t* partition) const {
  if (!StmValidDataDescriptor(indexKey)) return STATUS_INVALID_PARAMETER;
  *partition = RtlComputeCrc32(kPartitionSeed, indexKey->Buffer, indexKey->BufferLength) % partitionCount_;
  return STATUS_SUCCESS;
}

NTSTATUS Collection::GetPartitionDescriptorByIndex(const _STM_DATA_DESCRIPTOR* indexKey,
                                                   _STM_PARTITION_DESCRIPTOR* partition) {
  if (partition == nullptr) return STATUS_INVALID_PARAMETER;
  std::uint32_t index = 0;
  const NTSTATUS status = PartitionOf(indexKey, &index);
  if (!NT_SUCCESS(status)) return status;
  *partition = {this, index};
  return STATUS_SUCCESS;
}

NTSTATUS Collection::AcquireLockByIndexShared(const _STM_DATA_DESCRIPTOR* indexKey,
                                              _STM_PARTITION_DESCRIPTOR* partition) {
  const NTSTATUS status = GetPartitionDescriptorByIndex(indexKey, partition);
  if (NT_SUCCESS(status)) Locker::AcquireShared(firstLock_ + partition->PartitionIndex);
  return status;
}

NTSTATUS Collection::AcquireLockByIndexExclusive(const _STM_DATA_DESCRIPTOR* indexKey,
                                                 _STM_PARTITION_DESCRIPTOR* partition) {
  const NTSTATUS status = GetPartitionDescriptorByIndex(indexKey, partition);
  if (NT_SUCCESS(status)) Locker::AcquireExclusive(firstLock_ + partition->PartitionIndex);
  return status;
}

NTSTATUS Collection::ReleaseLock(const _STM_PARTITION_DESCRIPTOR* partition) {
  if (partition == nullptr || partition->Collection != this || partition->PartitionIndex >= partitionCount_) {
    return STATUS_INVALID_PARAMETER;
  }
  Locker::Release(firstLock_ + partition->PartitionIndex);
  return STATUS_SUCCESS;
}

// Finds (or, with `created`, creates) the store record named after the key in the key's partition.
NTSTATUS Collection::ReachRecord(void* handle, const _STM_DATA_DESCRIPTOR& key, void** stored,
                                 std::uint8_t* created) const {
  RecordName name;
  std::uint32_t index = 0;
  NTSTATUS status = name.Build(key);
  if (NT_SUCCESS(status)) status = PartitionOf(&key, &index);
  if (!NT_SUCCESS(status)) return status;
  const _STM_STORAGE_CALLBACKS* callbacks = Callbacks();
  void* partition = nullptr;
  status = callbacks->OpenPartition(handle, index, &partition);
  if (!NT_SUCCESS(status)) return status;
  status = created != nullptr ? callbacks->CreateRecord(partition, name.Get(), definition_->IsVolatile, stored, created)
                              : callbacks->OpenRecord(partition, name.Get(), stored);
  callbacks->ClosePartition(partition);
  return status;
}

NTSTATUS Collection::WriteRecord(_STM_RECORD_DESCRIPTOR* descriptor, IRecord** record) {
  if (record != nullptr) *record = nullptr;
  Record* made = nullptr;
  NTSTATUS status;
  {
    std::shared_lock guard(g_StoreCacheLock);
    void* handle = Handle();
    if (handle == nullptr) return STATUS_INVALID_HANDLE;
    if (!ValidForWrite(RecordDefinition(), descriptor)) return STATUS_INVALID_PARAMETER;
    void* stored = nullptr;
    std::uint8_t created = 0;
    status = ReachRecord(handle, descriptor->Fields[0], &stored, &created);
    if (!NT_SUCCESS(status)) return status;
    const _STM_STORAGE_CALLBACKS* callbacks = Callbacks();
    if (created == 0) {
      callbacks->CloseRecord(stored);
      return STATUS_QV_RECORD_EXISTS;
    }
    made = new (std::nothrow) Record(this, stored);
    if (made == nullptr) {
      callbacks->DeleteRecord(stored);
      callbacks->CloseRecord(stored);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = made->WriteFields(descriptor, 0);
    if (!NT_SUCCESS(status)) callbacks->DeleteRecord(stored);
  }
  // Released outside the lock: the release closes the store record under it.
  if (!NT_SUCCESS(status)) {
    made->Release();
    return status;
  }
  if (record != nullptr) {
    *record = made;
  } else {
    made->Release();
  }
  return STATUS_SUCCESS;
}

NTSTATUS Collection::FindRecordByIndex(const _STM_DATA_DESCRIPTOR* indexKey, IRecord** record) {
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  *record = nullptr;
  std::shared_lock guard(g_StoreCacheLock);
  void* handle = Handle();
  if (handle == nullptr) return STATUS_INVALID_HANDLE;
  if (!StmValidDataDescriptor(indexKey)) return STATUS_INVALID_PARAMETER;
  void* stored = nullptr;
  const NTSTATUS status = ReachRecord(handle, *indexKey, &stored, nullptr);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_NOT_FOUND;
  if (!NT_SUCCESS(status)) return status;
  const _STM_STORAGE_CALLBACKS* callbacks = Callbacks();
  auto* made = new (std::nothrow) Record(this, stored);
  if (made == nullptr) {
    callbacks->CloseRecord(stored);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *record = made;
  return STATUS_SUCCESS;
}

NTSTATUS Collection::EnumerationOpen(IEnumeration** enumeration) {
  if (enumeration == nullptr) return STATUS_INVALID_PARAMETER;
  *enumeration = nullptr;
  if (Handle() == nullptr) return STATUS_INVALID_HANDLE;
  auto* made = new (std::nothrow) Enumeration(this);
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *enumeration = made;
  return STATUS_SUCCESS;
}

// ---- Record ----

Record::Record(Collection* collection, void* handle) : collection_(collection), handle_(handle) {
  collection_->AddRef();
}

Record::~Record() {
  {
    std::shared_lock guard(g_StoreCacheLock);
    if (void* stored = Stored()) collection_->Callbacks()->CloseRecord(stored);
  }
  collection_->Release();
}

NTSTATUS Record::WriteFields(const _STM_RECORD_DESCRIPTOR* descriptor, std::uint32_t firstField) {
  const _STM_RECORD_DEFINITION& definition = collection_->RecordDefinition();
  void* stored = Stored();
  if (stored == nullptr) return STATUS_INVALID_HANDLE;
  for (std::uint32_t i = firstField; i < descriptor->FieldCount; ++i) {
    if (!Present(descriptor->Fields[i])) continue;
    const ValueName name(definition.Fields[i].FieldGuid);
    NTSTATUS status = name.Status();
    if (NT_SUCCESS(status))
      status = collection_->Callbacks()->WriteAttribute(stored, name.Get(), &descriptor->Fields[i]);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Record::Write(_STM_RECORD_DESCRIPTOR* descriptor) {
  if (!ValidForWrite(collection_->RecordDefinition(), descriptor)) return STATUS_INVALID_PARAMETER;
  std::shared_lock guard(g_StoreCacheLock);
  return WriteFields(descriptor, 1);
}

NTSTATUS Record::Read(_STM_RECORD_DESCRIPTOR* descriptor) {
  const _STM_RECORD_DEFINITION& definition = collection_->RecordDefinition();
  if (!ValidForRead(definition, descriptor)) return STATUS_INVALID_PARAMETER;
  std::shared_lock guard(g_StoreCacheLock);
  void* stored = Stored();
  if (stored == nullptr) return STATUS_INVALID_HANDLE;
  const _STM_STORAGE_CALLBACKS* callbacks = collection_->Callbacks();
  NTSTATUS failure = STATUS_SUCCESS;
  bool shortBuffer = false;
  bool absent = false;
  for (std::uint32_t i = 0; i < descriptor->FieldCount; ++i) {
    _STM_DATA_DESCRIPTOR& field = descriptor->Fields[i];
    if (field.Buffer == nullptr) continue;
    const ValueName name(definition.Fields[i].FieldGuid);
    NTSTATUS status = name.Status();
    if (NT_SUCCESS(status)) status = callbacks->ReadAttribute(stored, name.Get(), &field);
    const bool missing = status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND;
    if (missing && i == 0) {
      const ValueName fallback(GUID_INDEX_ATTRIBUTE);
      status = fallback.Status();
      if (NT_SUCCESS(status)) status = callbacks->ReadAttribute(stored, fallback.Get(), &field);
    }
    if (status == STATUS_BUFFER_TOO_SMALL || (NT_SUCCESS(status) && field.Status == STATUS_BUFFER_TOO_SMALL)) {
      shortBuffer = true;
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_NOT_FOUND) {
      absent = true;
      field.DataLength = 0;
    } else if (!NT_SUCCESS(status) && NT_SUCCESS(failure)) {
      failure = status;
    }
  }
  if (!NT_SUCCESS(failure)) return failure;
  if (shortBuffer) return STATUS_BUFFER_TOO_SMALL;
  return absent ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

NTSTATUS Record::Delete() {
  std::shared_lock guard(g_StoreCacheLock);
  void* stored = Stored();
  return stored != nullptr ? collection_->Callbacks()->DeleteRecord(stored) : STATUS_INVALID_HANDLE;
}

// ---- Enumeration ----

Enumeration::Enumeration(Collection* collection) : collection_(collection) {
  collection_->AddRef();
  std::lock_guard guard(OpenCollections::Lock());
  collection_->Track(&link_);
}

Enumeration::~Enumeration() {
  {
    std::shared_lock storeGuard(g_StoreCacheLock);
    std::lock_guard guard(OpenCollections::Lock());
    RemoveEntryList(&link_.link);
    ClosePartition();
  }
  collection_->Release();
}

void Enumeration::ClosePartition() {
  const _STM_STORAGE_CALLBACKS* callbacks = collection_->Callbacks();
  if (enumeration_ != nullptr) callbacks->CloseEnumeration(std::exchange(enumeration_, nullptr));
  if (partition_ != nullptr) callbacks->ClosePartition(std::exchange(partition_, nullptr));
}

NTSTATUS Enumeration::First(IRecord** record) {
  if (record == nullptr || started_) return STATUS_INVALID_PARAMETER;
  *record = nullptr;
  started_ = true;
  partitionIndex_ = 0;
  return Advance(record);
}

NTSTATUS Enumeration::Next(IRecord** record) {
  if (record == nullptr || !started_) return STATUS_INVALID_PARAMETER;
  *record = nullptr;
  return Advance(record);
}

NTSTATUS Enumeration::Advance(IRecord** record) {
  // A deletion closes this enumeration's partition and frees its records; not while a step runs.
  std::shared_lock guard(g_StoreCacheLock);
  const _STM_STORAGE_CALLBACKS* callbacks = collection_->Callbacks();
  for (;;) {
    void* stored = nullptr;
    NTSTATUS status;
    if (enumeration_ == nullptr) {
      void* handle = collection_->Handle();
      if (handle == nullptr) return STATUS_INVALID_HANDLE;
      if (partitionIndex_ >= collection_->PartitionCount()) return STATUS_NOT_FOUND;
      status = callbacks->OpenPartition(handle, partitionIndex_, &partition_);
      if (NT_SUCCESS(status)) status = callbacks->OpenEnumeration(partition_, nullptr, &enumeration_);
      if (!NT_SUCCESS(status)) {
        ClosePartition();
        return status;
      }
      status = StmFindFirstRecord(callbacks, enumeration_, &stored);
    } else {
      status = callbacks->FindNextRecord(enumeration_, &stored);
    }
    if (NT_SUCCESS(status)) {
      auto* made = new (std::nothrow) Record(collection_, stored);
      if (made == nullptr) {
        callbacks->CloseRecord(stored);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      *record = made;
      return STATUS_SUCCESS;
    }
    if (status != STATUS_NOT_FOUND) return status;
    ClosePartition();
    ++partitionIndex_;
  }
}

}  // namespace StorageManager

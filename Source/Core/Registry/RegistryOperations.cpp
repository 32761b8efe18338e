#include <new>

#include "Source/Core/Registry/Registry.h"
#include "Source/Core/Registry/RegistryStore.h"

using Registry::Enumeration;
using Registry::Node;
using Registry::NodeKind;
using Registry::StoreAccess;

namespace {

Node* AsNode(void* handle, NodeKind kind) {
  auto* node = static_cast<Node*>(handle);
  return node != nullptr && node->kind == kind ? node : nullptr;
}

// CloseStore, CloseCollection and CloseRecord write the file.
NTSTATUS CloseAndFlush(void* handle) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  return Registry::FlushLocked(access.Get());
}

const _STM_STORAGE_CALLBACKS kRegistryCallbacks = {
    .Version = STM_STORAGE_CALLBACKS_VERSION,
    .OpenStore = &QvRegistryOpenStore,
    .CloseStore = &QvRegistryCloseStore,
    .FlushStore = &QvRegistryFlushStore,
    .DeleteStore = &QvRegistryDeleteRecord,
    .CreateCollection = &QvRegistryCreateCollection,
    .OpenCollection = &QvRegistryOpenCollection,
    .CloseCollection = &QvRegistryCloseCollection,
    .DeleteCollection = &QvRegistryDeleteRecord,
    .OpenPartition = &QvRegistryOpenPartition,
    .ClosePartition = &QvRegistryClosePartition,
    .CreateRecord = &QvRegistryCreateRecord,
    .OpenRecord = &QvRegistryOpenRecord,
    .CloseRecord = &QvRegistryCloseRecord,
    .DeleteRecord = &QvRegistryDeleteRecord,
    .WriteAttribute = &QvRegistryWriteAttribute,
    .ReadAttribute = &QvRegistryReadAttribute,
    .DeleteAttribute = &QvRegistryDeleteAttribute,
    .OpenEnumeration = &QvRegistryOpenEnumeration,
    .CloseEnumeration = &QvRegistryCloseEnumeration,
    .FindFirstRecord = nullptr,
    .FindNextRecord = &QvRegistryFindNextRecordByLocation,
    .Reserved = nullptr,
};

}  // namespace

const _STM_STORAGE_CALLBACKS* GetRegistryCallbacks() { return &kRegistryCallbacks; }

NTSTATUS QvRegistryOpenStore(const GUID* storeId, std::uint8_t* created, void** store) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  if (storeId == nullptr || store == nullptr) return STATUS_INVALID_PARAMETER;
  Node* node = nullptr;
  bool isNew = false;
  const NTSTATUS status = Registry::FindOrAppendStore(access.Get().tree, *storeId, &node, &isNew);
  if (!NT_SUCCESS(status)) return status;
  StmSetFlag(created, isNew);
  *store = node;
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryCloseStore(void* store) { return CloseAndFlush(store); }

NTSTATUS QvRegistryFlushStore(void* /*store*/) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  return Registry::FlushLocked(access.Get());
}

NTSTATUS QvRegistryDeleteRecord(void* handle) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  auto* node = static_cast<Node*>(handle);
  if (node == nullptr || node->kind == NodeKind::Attribute) return STATUS_INVALID_PARAMETER;
  Registry::DeleteNode(access.Get().tree, node);
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryCreateCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId,
                                    std::uint32_t /*partitionCount*/, void** collection) {
  return QvRegistryOpenCollection(store, isVolatile, collectionId, collection);
}

NTSTATUS QvRegistryOpenCollection(void* store, std::uint8_t isVolatile, const GUID* collectionId, void** collection) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  Node* parent = AsNode(store, NodeKind::Store);
  if (parent == nullptr || collectionId == nullptr || collection == nullptr) return STATUS_INVALID_PARAMETER;
  Node* node = nullptr;
  const NTSTATUS status =
      Registry::FindOrAppendCollection(access.Get().tree, parent, *collectionId, isVolatile, &node, nullptr);
  if (NT_SUCCESS(status)) *collection = node;
  return status;
}

NTSTATUS QvRegistryCloseCollection(void* collection) { return CloseAndFlush(collection); }

NTSTATUS QvRegistryOpenPartition(void* collection, std::uint32_t /*partitionIndex*/, void** partition) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  if (partition == nullptr) return STATUS_INVALID_PARAMETER;
  *partition = collection;
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryClosePartition(void* /*partition*/) {
  StoreAccess access;
  return access.Status();
}

NTSTATUS QvRegistryCreateRecord(void* collection, const UNICODE_STRING* name, std::uint8_t isVolatile, void** record,
                                std::uint8_t* created) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  Node* parent = AsNode(collection, NodeKind::Collection);
  if (parent == nullptr || !StmValidName(name) || record == nullptr) return STATUS_INVALID_PARAMETER;
  Node* node = nullptr;
  bool isNew = false;
  const NTSTATUS status = Registry::FindOrAppendRecord(access.Get().tree, parent, *name, isVolatile, &node, &isNew);
  if (!NT_SUCCESS(status)) return status;
  StmSetFlag(created, isNew);
  *record = node;
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryOpenRecord(void* collection, const UNICODE_STRING* name, void** record) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  Node* parent = AsNode(collection, NodeKind::Collection);
  if (parent == nullptr || !StmValidName(name) || record == nullptr) return STATUS_INVALID_PARAMETER;
  Node* found = Registry::FindNamedChild(parent, *name);
  if (found == nullptr) return STATUS_NOT_FOUND;
  *record = found;
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryCloseRecord(void* record) { return CloseAndFlush(record); }

NTSTATUS QvRegistryWriteAttribute(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  Node* parent = AsNode(record, NodeKind::Record);
  if (parent == nullptr || !StmValidName(name) || !StmValidDataDescriptor(value)) {
    return STATUS_INVALID_PARAMETER;
  }
  return Registry::WriteAttributeValue(access.Get().tree, parent, *name, value->Buffer, value->BufferLength);
}

NTSTATUS QvRegistryReadAttribute(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  Node* parent = AsNode(record, NodeKind::Record);
  if (parent == nullptr || !StmValidName(name) || !StmValidDataDescriptor(value)) {
    return STATUS_INVALID_PARAMETER;
  }
  const Node* attribute = Registry::FindNamedChild(parent, *name);
  if (attribute == nullptr) return STATUS_NOT_FOUND;
  // A short buffer is reported in the descriptor only.
  (void)StmCopyValue(value, attribute->value, attribute->valueLength);
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryDeleteAttribute(void* record, const UNICODE_STRING* name) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  Node* parent = AsNode(record, NodeKind::Record);
  if (parent == nullptr || !StmValidName(name)) return STATUS_INVALID_PARAMETER;
  if (Node* attribute = Registry::FindNamedChild(parent, *name)) Registry::DeleteNode(access.Get().tree, attribute);
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryOpenEnumeration(void* collection, void* /*reserved*/, void** enumeration) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  Node* parent = AsNode(collection, NodeKind::Collection);
  if (parent == nullptr || enumeration == nullptr) return STATUS_INVALID_PARAMETER;
  auto* handle = new (std::nothrow) Enumeration{parent};
  if (handle == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Registry::TrackEnumeration(access.Get().tree, handle);
  *enumeration = handle;
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryCloseEnumeration(void* enumeration) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  if (auto* handle = static_cast<Enumeration*>(enumeration)) {
    Registry::UntrackEnumeration(access.Get().tree, handle);
    delete handle;
  }
  return STATUS_SUCCESS;
}

NTSTATUS QvRegistryFindNextRecordByLocation(void* enumeration, void** record) {
  StoreAccess access;
  if (!NT_SUCCESS(access.Status())) return access.Status();
  auto* handle = static_cast<Enumeration*>(enumeration);
  if (handle == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  if (handle->done) return STATUS_NOT_FOUND;
  Node* next = handle->current == nullptr ? handle->collection->firstChild : handle->current->next;
  if (next == nullptr) {
    handle->done = true;
    return STATUS_NOT_FOUND;
  }
  handle->current = next;
  *record = next;
  return STATUS_SUCCESS;
}

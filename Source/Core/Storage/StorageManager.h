#pragma once
// The storage manager: reference-counted tables of typed records over a store's operation table. A
// caller describes its stores, collections and record layouts in definitions (which must outlive every
// object made from them) and gets IStorage > IStore > ICollection > IRecord, and IEnumeration. Every
// store runs on the volatile store, so nothing survives the process.
//
// Records are found by their index key (field 0): the record's name is the key's bytes as upper-case
// hexadecimal pairs joined by colons, each field is the value named after the field's GUID in braced
// lower-case text, and the record lives in partition CRC-32(key, 71) mod the collection's partition
// count. Every partition has one lock of the process-wide locker; callers hold it (shared to read,
// exclusive to write) around record operations. Deleting a store or collection frees its records at
// once: objects still open on them must not be used afterwards.

#include <cstdint>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Storage/StorageCallbacks.h"
#include "Source/Core/Storage/StorageManagerClass.h"
#include "Source/Core/Storage/StorageRecord.h"

// Collections whose partition counts the locker reserves (fifteen zero bytes, then the number).
inline constexpr GUID GUID_PROCESS_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x01}};
inline constexpr GUID GUID_MODULE_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x03}};
inline constexpr GUID GUID_TREE_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x05}};
inline constexpr GUID GUID_USER_IDENTITY_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x06}};
inline constexpr GUID GUID_FILE_IDENTIFIERS_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x08}};
inline constexpr GUID GUID_FILE_HASH_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x09}};
inline constexpr GUID GUID_MD5MODULE_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0A}};
inline constexpr GUID GUID_SYSTEM_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0B}};
inline constexpr GUID GUID_PATTERN_TAG_IDENTITIES_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x12}};
inline constexpr GUID GUID_PATTERN_HANDLING_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x13}};
inline constexpr GUID GUID_PROCESS_DATA_CONTROL_PATTERNS_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x14}};
inline constexpr GUID GUID_TREE_DATA_CONTROL_PATTERNS_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x15}};
inline constexpr GUID GUID_PATTERN_TREE_WHITELISTING_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x16}};
inline constexpr GUID GUID_PATTERN_PROCESS_WHITELISTING_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x17}};
inline constexpr GUID GUID_RUNTIME_SYSTEM_TABLE = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x1A}};
inline constexpr GUID GUID_MULTI_PARTITION_TEST_COLLECTION = {
    0xBB616CBD, 0x7376, 0x425B, {0x8A, 0xF2, 0xEB, 0xC3, 0x5C, 0xAC, 0xCE, 0x4F}};
// The value name tried for the index field when a record has none under the index field's own GUID.
inline constexpr GUID GUID_INDEX_ATTRIBUTE = {
    0xED43BB50, 0xA123, 0x48A7, {0xB6, 0x9E, 0xC7, 0x75, 0x7C, 0xC5, 0x94, 0xB6}};

namespace StorageManager {

// Field types: a 16-byte GUID; exactly Size bytes; any other value: at most Size bytes.
inline constexpr std::uint32_t kFieldTypeGuid = 1;
inline constexpr std::uint32_t kFieldTypeFixedSize = 2;

struct _STM_COLLECTION_DEFINITION {
  GUID CollectionGuid;
  std::uint8_t IsVolatile;  // handed to the store; the volatile store requires it
  _STM_RECORD_DEFINITION RecordDefinition;
};

struct _STM_STORE_DEFINITION {
  GUID StoreGuid;
  std::uint32_t CollectionCount;
  const _STM_COLLECTION_DEFINITION* Collections;
};

// At most the first five store definitions are served.
struct _STM_STORES {
  std::uint32_t StoreCount;
  const _STM_STORE_DEFINITION* Stores;
};

struct ICollection;

// A partition of a collection: the one whose lock and records an index key selects.
struct _STM_PARTITION_DESCRIPTOR {
  ICollection* Collection;
  std::uint32_t PartitionIndex;
};

struct IRecord : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kRecord;
  // Reads every field that has a buffer. Another failure of any field first, else
  // STATUS_BUFFER_TOO_SMALL when a buffer was short, else STATUS_OBJECT_NAME_NOT_FOUND when a field was
  // absent, else success.
  virtual NTSTATUS Read(_STM_RECORD_DESCRIPTOR* descriptor) = 0;
  // Writes every present field except the index.
  virtual NTSTATUS Write(_STM_RECORD_DESCRIPTOR* descriptor) = 0;
  virtual NTSTATUS Delete() = 0;
};

struct IEnumeration : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kEnumeration;
  // The collection's first record; once only (again: STATUS_INVALID_PARAMETER).
  virtual NTSTATUS First(IRecord** record) = 0;
  // The next record (before First: STATUS_INVALID_PARAMETER); after the last: STATUS_NOT_FOUND.
  virtual NTSTATUS Next(IRecord** record) = 0;
};

struct ICollection : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kCollection;
  // A new record; its index key existing already: STATUS_QV_RECORD_EXISTS.
  virtual NTSTATUS WriteRecord(_STM_RECORD_DESCRIPTOR* descriptor, IRecord** record) = 0;
  virtual NTSTATUS EnumerationOpen(IEnumeration** enumeration) = 0;
  virtual NTSTATUS Delete() = 0;
  virtual const _STM_COLLECTION_DEFINITION* GetCollectionDefinition() = 0;
  // The index key is the descriptor's Buffer and BufferLength.
  virtual NTSTATUS AcquireLockByIndexShared(const _STM_DATA_DESCRIPTOR* indexKey,
                                            _STM_PARTITION_DESCRIPTOR* partition) = 0;
  virtual NTSTATUS AcquireLockByIndexExclusive(const _STM_DATA_DESCRIPTOR* indexKey,
                                               _STM_PARTITION_DESCRIPTOR* partition) = 0;
  virtual NTSTATUS ReleaseLock(const _STM_PARTITION_DESCRIPTOR* partition) = 0;
  virtual NTSTATUS GetPartitionDescriptorByIndex(const _STM_DATA_DESCRIPTOR* indexKey,
                                                 _STM_PARTITION_DESCRIPTOR* partition) = 0;
  // STATUS_NOT_FOUND when no record has that key.
  virtual NTSTATUS FindRecordByIndex(const _STM_DATA_DESCRIPTOR* indexKey, IRecord** record) = 0;
};

struct IStore : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kStore;
  virtual NTSTATUS Flush() = 0;
  virtual NTSTATUS OpenCollection(const GUID* collectionId, ICollection** collection) = 0;
  virtual NTSTATUS Delete() = 0;
};

struct IStorage : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kStorage;
  virtual NTSTATUS OpenStore(const GUID* storeId, IStore** store) = 0;
};

// The only constructor of a storage manager.
NTSTATUS CreateStorageManager(const _STM_STORES* stores, IStorage** storage);
// Process-wide set-up, done once; CloseStorageManager undoes it when the last object of the manager
// is gone.
NTSTATUS InitializeStorageManager();
void CloseStorageManager();

// A zeroed descriptor with room for `fieldCount` fields (null when that does not fit 32 bits of bytes
// or memory is short). FreeRecordDescriptor frees it and the pool blocks left in its fields.
_STM_RECORD_DESCRIPTOR* AllocateRecordDescriptor(std::uint32_t fieldCount);
void FreeRecordDescriptor(_STM_RECORD_DESCRIPTOR* descriptor);

}  // namespace StorageManager

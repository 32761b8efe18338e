#pragma once
// The table of store operations through which the channel store and the storage manager reach a store
// (the persistent registry store or the in-memory volatile store) without knowing which one it is.
// Handles are opaque to callers; each store gives out its own.

#include <cstdint>
#include <cstring>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

// A value handed to or read from a store. Reads fill DataLength with the stored length and Status with
// STATUS_BUFFER_TOO_SMALL (nothing copied) or STATUS_SUCCESS.
struct _STM_DATA_DESCRIPTOR {
  void* Buffer;
  std::uint32_t BufferLength;
  std::uint32_t DataLength;
  NTSTATUS Status;
};
using STM_DATA_DESCRIPTOR = _STM_DATA_DESCRIPTOR;

// The low 16 bits of Version.
inline constexpr std::uint16_t STM_STORAGE_CALLBACKS_VERSION = 2;

using STM_OPEN_STORE = NTSTATUS (*)(const GUID* storeId, std::uint8_t* created, void** store);
using STM_CLOSE_STORE = NTSTATUS (*)(void* store);
using STM_FLUSH_STORE = NTSTATUS (*)(void* store);
using STM_DELETE_STORE = NTSTATUS (*)(void* store);
using STM_CREATE_COLLECTION = NTSTATUS (*)(void* store, std::uint8_t isVolatile, const GUID* collectionId,
                                           std::uint32_t partitionCount, void** collection);
using STM_OPEN_COLLECTION = NTSTATUS (*)(void* store, std::uint8_t isVolatile, const GUID* collectionId,
                                         void** collection);
using STM_CLOSE_COLLECTION = NTSTATUS (*)(void* collection);
using STM_DELETE_COLLECTION = NTSTATUS (*)(void* collection);
using STM_OPEN_PARTITION = NTSTATUS (*)(void* collection, std::uint32_t partitionIndex, void** partition);
using STM_CLOSE_PARTITION = NTSTATUS (*)(void* partition);
using STM_CREATE_RECORD = NTSTATUS (*)(void* partition, const UNICODE_STRING* name, std::uint8_t isVolatile,
                                       void** record, std::uint8_t* created);
using STM_OPEN_RECORD = NTSTATUS (*)(void* partition, const UNICODE_STRING* name, void** record);
using STM_CLOSE_RECORD = NTSTATUS (*)(void* record);
using STM_DELETE_RECORD = NTSTATUS (*)(void* record);
using STM_WRITE_ATTRIBUTE = NTSTATUS (*)(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value);
using STM_READ_ATTRIBUTE = NTSTATUS (*)(void* record, const UNICODE_STRING* name, _STM_DATA_DESCRIPTOR* value);
using STM_DELETE_ATTRIBUTE = NTSTATUS (*)(void* record, const UNICODE_STRING* name);
using STM_OPEN_ENUMERATION = NTSTATUS (*)(void* partition, void* reserved, void** enumeration);
using STM_CLOSE_ENUMERATION = NTSTATUS (*)(void* enumeration);
using STM_FIND_FIRST_RECORD = NTSTATUS (*)(void* enumeration, void** record);
using STM_FIND_NEXT_RECORD = NTSTATUS (*)(void* enumeration, void** record);

// A store may leave FindFirstRecord empty: a fresh enumeration's first FindNextRecord then yields the
// first record. Callers test the entry before calling it.
struct _STM_STORAGE_CALLBACKS {
  std::uint32_t Version;
  STM_OPEN_STORE OpenStore;
  STM_CLOSE_STORE CloseStore;
  STM_FLUSH_STORE FlushStore;
  STM_DELETE_STORE DeleteStore;
  STM_CREATE_COLLECTION CreateCollection;
  STM_OPEN_COLLECTION OpenCollection;
  STM_CLOSE_COLLECTION CloseCollection;
  STM_DELETE_COLLECTION DeleteCollection;
  STM_OPEN_PARTITION OpenPartition;
  STM_CLOSE_PARTITION ClosePartition;
  STM_CREATE_RECORD CreateRecord;
  STM_OPEN_RECORD OpenRecord;
  STM_CLOSE_RECORD CloseRecord;
  STM_DELETE_RECORD DeleteRecord;
  STM_WRITE_ATTRIBUTE WriteAttribute;
  STM_READ_ATTRIBUTE ReadAttribute;
  STM_DELETE_ATTRIBUTE DeleteAttribute;
  STM_OPEN_ENUMERATION OpenEnumeration;
  STM_CLOSE_ENUMERATION CloseEnumeration;
  STM_FIND_FIRST_RECORD FindFirstRecord;
  STM_FIND_NEXT_RECORD FindNextRecord;
  void* Reserved;
};
using STM_STORAGE_CALLBACKS = _STM_STORAGE_CALLBACKS;

constexpr bool StmCallbacksVersionOk(const _STM_STORAGE_CALLBACKS* callbacks) {
  return callbacks != nullptr && (callbacks->Version & 0xFFFF) == STM_STORAGE_CALLBACKS_VERSION;
}

// The first record of a fresh enumeration: FindFirstRecord where the store has it, else FindNextRecord.
inline NTSTATUS StmFindFirstRecord(const _STM_STORAGE_CALLBACKS* callbacks, void* enumeration, void** record) {
  return callbacks->FindFirstRecord != nullptr ? callbacks->FindFirstRecord(enumeration, record)
                                               : callbacks->FindNextRecord(enumeration, record);
}

// Argument checks and result handling that every store's entries share.

// A counted name a store can take: present, of whole UTF-16 units, with a buffer unless empty.
inline bool StmValidName(const UNICODE_STRING* name) {
  return name != nullptr && (name->Length & 1) == 0 && (name->Length == 0 || name->Buffer != nullptr);
}

// A value descriptor with a buffer wherever it claims bytes.
inline bool StmValidDataDescriptor(const _STM_DATA_DESCRIPTOR* value) {
  return value != nullptr && (value->Buffer != nullptr || value->BufferLength == 0);
}

// Sets an optional out flag.
inline void StmSetFlag(std::uint8_t* flag, bool value) {
  if (flag != nullptr) *flag = value ? 1 : 0;
}

// Hands a stored value of `length` bytes to a reader: DataLength gets the length; a buffer shorter than
// the value gets nothing and Status STATUS_BUFFER_TOO_SMALL, else the bytes and STATUS_SUCCESS. Returns
// Status.
inline NTSTATUS StmCopyValue(_STM_DATA_DESCRIPTOR* value, const void* data, std::uint32_t length) {
  value->DataLength = length;
  if (value->BufferLength < length) {
    value->Status = STATUS_BUFFER_TOO_SMALL;
  } else {
    if (length != 0) std::memcpy(value->Buffer, data, length);
    value->Status = STATUS_SUCCESS;
  }
  return value->Status;
}

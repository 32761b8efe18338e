#pragma once
// The objects of the volatile store. Every object begins with a signature: a kind bit, 0xC5 in the low
// byte while alive (0xB4 once freed), 0x100 when it came from the paged pool and, for records, 0x200
// once marked deleted.

#include <atomic>
#include <cstdint>

#include "NtCompat/Guid.h"
#include "NtCompat/ListEntry.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Containers/AvlTable.h"
#include "Source/Core/Storage/NameCache.h"
#include "Source/Core/Storage/StorageLock.h"

namespace VolatileStore {

inline constexpr std::uint32_t kSignatureRoot = 0x80000000;
inline constexpr std::uint32_t kSignatureCollection = 0x40000000;
inline constexpr std::uint32_t kSignaturePartition = 0x20000000;
inline constexpr std::uint32_t kSignatureRecord = 0x10000000;
inline constexpr std::uint32_t kSignatureEnumeration = 0x08000000;
inline constexpr std::uint32_t kSignatureAlive = 0xC5;
inline constexpr std::uint32_t kSignatureFreed = 0xB4;
inline constexpr std::uint32_t kSignaturePaged = 0x100;
inline constexpr std::uint32_t kSignatureDeleted = 0x200;

// Slots of a block made by a write, and the longest value kept in a slot itself.
inline constexpr std::uint32_t kSlotsPerBlock = 8;
inline constexpr std::uint32_t kInlineValueBytes = 8;

}  // namespace VolatileStore

struct _STM_VOLATILE_COLLECTION;
struct _STM_VOLATILE_PARTITION;

struct _STM_VOLATILE_STORE_ROOT {
  std::uint32_t Signature;
  Stm::RwLock Lock;
  RTL_AVL_TABLE Collections;  // elements: {GUID, collection}
};

struct _STM_VOLATILE_COLLECTION {
  std::uint32_t Signature;
  GUID Id;
  _STM_VOLATILE_STORE_ROOT* Root;
  _STM_VOLATILE_PARTITION* Partitions;
  std::uint32_t PartitionCount;
};

struct _STM_VOLATILE_PARTITION {
  std::uint32_t Signature;
  Stm::RwLock Lock;       // guards Records
  RTL_AVL_TABLE Records;  // elements: _STM_VOLATILE_RECORD_ENTRY
  _STM_VOLATILE_COLLECTION* Collection;
};

struct _STM_VOLATILE_VALUE_SLOT {
  NAME_CACHE_ENTRY* Name;  // null: free slot
  std::uint32_t Length;
  union {
    std::uint8_t Inline[VolatileStore::kInlineValueBytes];  // Length <= 8
    void* Buffer;                                           // Length > 8
  };
};

struct _STM_VOLATILE_VALUES {
  LIST_ENTRY Link;
  std::uint32_t SlotCount;
  _STM_VOLATILE_VALUE_SLOT Slots[VolatileStore::kSlotsPerBlock];
};

struct _STM_VOLATILE_RECORD;

// An element of a partition's record table.
struct _STM_VOLATILE_RECORD_ENTRY {
  UNICODE_STRING Name;  // a view of the record's own name
  _STM_VOLATILE_RECORD* Record;
};

struct _STM_VOLATILE_RECORD {
  std::atomic<std::uint32_t> Signature;
  _STM_VOLATILE_PARTITION* Partition;
  std::atomic<std::uint32_t> ReferenceCount;
  LIST_ENTRY Values;    // _STM_VOLATILE_VALUES blocks
  UNICODE_STRING Name;  // own copy, NUL-terminated, stored right after the record
};

#pragma once
// Record layouts and record descriptors, shared by the storage manager and by everything that fills or
// reads its records (the tag state among them): a definition names each field by GUID, and a descriptor
// has one data descriptor per field in definition order.

#include <cstdint>

#include "NtCompat/Guid.h"
#include "Source/Core/Storage/StorageCallbacks.h"

struct _STM_FIELD_DEFINITION {
  GUID FieldGuid;      // also the name of the value that holds the field
  std::uint32_t Type;  // 1 a 16-byte GUID, 2 exactly Size bytes, else at most Size bytes
  std::uint32_t Size;
};

struct _STM_RECORD_DEFINITION {
  std::uint32_t FieldCount;
  const _STM_FIELD_DEFINITION* Fields;  // FieldCount entries; field 0 is the index key
};

// One data descriptor per field, in definition order. Writing: a field is present when it has a buffer
// or a length, and BufferLength is the value's length. Reading: a field is read when it has a buffer;
// DataLength and Status tell what came back.
//
// Whose buffers: the fields of a descriptor from AllocateRecordDescriptor hold null or pool blocks
// (AllocatePool) that the descriptor owns, and FreeRecordDescriptor frees them with it.
// WriteToRecordDescriptor frees the buffer of a tag field that it replaces, so in any descriptor handed
// to it those fields hold null or pool blocks, and the blocks it leaves there belong to whoever frees
// the descriptor. It leaves an emptied tag field with a buffer and length 0, so that a write stores it
// empty instead of skipping it. Reads (IRecord::Read, PopulateByRecordDescriptor) never free a buffer.
struct _STM_RECORD_DESCRIPTOR {
  std::uint32_t FieldCount;
  _STM_DATA_DESCRIPTOR* Fields;
};

using STM_FIELD_DEFINITION = _STM_FIELD_DEFINITION;
using STM_RECORD_DEFINITION = _STM_RECORD_DEFINITION;
using STM_RECORD_DESCRIPTOR = _STM_RECORD_DESCRIPTOR;

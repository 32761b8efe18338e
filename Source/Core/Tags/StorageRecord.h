#pragma once
// Storage records as the tag state reads and writes them: a definition that names each attribute by
// GUID, and a descriptor with one data descriptor per attribute in definition order.

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "Source/Core/Storage/StorageCallbacks.h"

#include <cstdint>

struct _STM_FIELD_DEFINITION {
  GUID FieldGuid;
  std::uint32_t Type;  // 1 a 16-byte GUID, 2 exactly Size bytes, else at most Size bytes
  std::uint32_t Size;
};

struct _STM_RECORD_DEFINITION {
  std::uint32_t FieldCount;
  const _STM_FIELD_DEFINITION* Fields;  // FieldCount entries; field 0 is the index key
};

struct _STM_RECORD_DESCRIPTOR {
  std::uint32_t FieldCount;
  _STM_DATA_DESCRIPTOR* Fields;  // FieldCount entries, in definition order
};

using STM_FIELD_DEFINITION = _STM_FIELD_DEFINITION;
using STM_RECORD_DEFINITION = _STM_RECORD_DEFINITION;
using STM_RECORD_DESCRIPTOR = _STM_RECORD_DESCRIPTOR;

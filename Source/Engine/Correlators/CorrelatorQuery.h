#pragma once
// State queries of the correlator engine for other components: the instance named by a correlator, a
// lookup and the values of that lookup's key.

#include "NtCompat/Status.h"
#include "Source/Core/Component/InterfaceIds.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/EventBus/IEventBus.h"

#include <cstdint>

namespace Correlators {

// One key value; a null pointer counts as length 0.
struct _COR_FIELD {
  const void* Data;
  std::uint32_t Length;
};

struct ICorrelatorQuery : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kCorrelatorQuery;  // 33000
  virtual NTSTATUS GetState(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                            std::uint16_t count, const _COR_FIELD* fields, std::uint16_t* state) = 0;
  // 0xC000000D when `index` is beyond the instance's accumulators.
  virtual NTSTATUS GetAccumulator(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                                  std::uint16_t count, const _COR_FIELD* fields, std::uint32_t index,
                                  std::uint64_t* value) = 0;
  // A pool copy of one dimension of a captured tuple (the caller frees it with FreePool) and the bus's
  // field type of that capture field.
  virtual NTSTATUS GetTableData(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                                std::uint16_t count, const _COR_FIELD* fields, std::uint32_t slot,
                                std::uint32_t dimension, std::uint16_t* fieldType, void** buffer,
                                std::uint32_t* length) = 0;
  virtual NTSTATUS GetTableExists(_EVENTBUS_CONTEXT* context, std::uint64_t correlatorId, std::uint16_t lookup,
                                  std::uint16_t count, const _COR_FIELD* fields, std::uint8_t* exists) = 0;
};

}  // namespace Correlators

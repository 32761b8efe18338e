#include "Source/Engine/Correlators/CorrelatorTables.h"

#include <new>

namespace Correlators {

NTSTATUS CorrelatorTables::Initialize(std::uint16_t instanceTables, std::uint16_t wildcardTables) {
  auto fill = [](std::vector<std::unique_ptr<TupleTable>>& row, std::uint16_t count, TupleTable::KeyOf keyOf) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto table = std::unique_ptr<TupleTable>(new (std::nothrow) TupleTable(keyOf));
      if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      const NTSTATUS status = table->Initialize();
      if (!NT_SUCCESS(status)) return status;
      row.push_back(std::move(table));
    }
    return STATUS_SUCCESS;
  };
  try {
    instances_.reserve(instanceTables);
    wildcards_.reserve(wildcardTables);
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = fill(instances_, instanceTables, &InstanceKey);
  return NT_SUCCESS(status) ? fill(wildcards_, wildcardTables, &WildcardKey) : status;
}

}  // namespace Correlators

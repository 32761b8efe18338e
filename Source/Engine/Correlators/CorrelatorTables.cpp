#include "Source/Engine/Correlators/CorrelatorTables.h"

#include <cstddef>
#include <new>

namespace Correlators {

NTSTATUS CorrelatorTables::Initialize(std::uint16_t instanceTables, std::uint16_t wildcardTables) {
  auto fill = [](std::vector<std::unique_ptr<TupleTable>>& row, std::uint16_t count, TupleTable::RecordLayout layout) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto table = std::unique_ptr<TupleTable>(new (std::nothrow) TupleTable(layout));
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
  const NTSTATUS status = fill(instances_, instanceTables,
                                   {offsetof(_QV_CORRELATOR_INSTANCE, Key) - offsetof(_QV_CORRELATOR_INSTANCE, Link),
                                    offsetof(_QV_CORRELATOR_INSTANCE, Hash) - offsetof(_QV_CORRELATOR_INSTANCE, Link),
                                    offsetof(_QV_CORRELATOR_INSTANCE, SortKey) - offsetof(_QV_CORRELATOR_INSTANCE, Link)});
  return NT_SUCCESS(status) ? fill(wildcards_, wildcardTables,
                                          {offsetof(_QV_WILDCARD_INSTANCE, Tuple) - offsetof(_QV_WILDCARD_INSTANCE, Link),
                                           offsetof(_QV_WILDCARD_INSTANCE, Hash) - offsetof(_QV_WILDCARD_INSTANCE, Link),
                                           offsetof(_QV_WILDCARD_INSTANCE, SortKey) - offsetof(_QV_WILDCARD_INSTANCE, Link)}) : status;
}

}  // namespace Correlators

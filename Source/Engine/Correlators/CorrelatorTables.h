#pragma once
// The instance tables and wildcard tables of one correlator container, and the records of the
// wildcard bookkeeping. An instance table maps a full key tuple to its instance; a wildcard table maps
// a projected key to every instance enlisted under it.

#include "NtCompat/ListEntry.h"
#include "Source/Engine/Correlators/Instance.h"
#include "Source/Engine/Correlators/TupleTable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Correlators {

struct _QV_WILDCARD_INSTANCE {
  LIST_ENTRY Link;              // in its wildcard table's bucket
  std::uint32_t Hash;           // the tuple's bucket hash
  TupleSortKey SortKey;         // of the tuple
  LIST_ENTRY References;        // _QV_WILDCARD_REFERENCE::EntryLink, newest enlisted first
  _QV_CORRELATOR_TUPLE* Tuple;  // the projected key; its table index is the wildcard table
  std::uint16_t Table;
};

struct _QV_WILDCARD_REFERENCE {
  LIST_ENTRY EntryLink;     // in the wildcard entry's list
  LIST_ENTRY InstanceLink;  // in the instance's list of references
  _QV_CORRELATOR_INSTANCE* Instance;
  _QV_WILDCARD_INSTANCE* Entry;
  std::uint64_t Hash;  // bucket hash of the entry's tuple
  std::uint16_t Table;
};

class CorrelatorTables {
 public:
  NTSTATUS Initialize(std::uint16_t instanceTables, std::uint16_t wildcardTables);

  // Null for an index out of range (including 0xFFFF).
  TupleTable* Instances(std::uint16_t index) { return index < instances_.size() ? instances_[index].get() : nullptr; }
  TupleTable* Wildcards(std::uint16_t index) { return index < wildcards_.size() ? wildcards_[index].get() : nullptr; }
  std::uint16_t InstanceTableCount() const { return static_cast<std::uint16_t>(instances_.size()); }
  std::uint16_t WildcardTableCount() const { return static_cast<std::uint16_t>(wildcards_.size()); }

  static const _QV_CORRELATOR_TUPLE* InstanceKey(LIST_ENTRY* link) {
    return CONTAINING_RECORD(link, _QV_CORRELATOR_INSTANCE, Link)->Key;
  }
  static const _QV_CORRELATOR_TUPLE* WildcardKey(LIST_ENTRY* link) {
    return CONTAINING_RECORD(link, _QV_WILDCARD_INSTANCE, Link)->Tuple;
  }

 private:
  std::vector<std::unique_ptr<TupleTable>> instances_;
  std::vector<std::unique_ptr<TupleTable>> wildcards_;
};

}  // namespace Correlators

#pragma once
// The daemon's class table for a bus built from the embedded configuration: the bus and the
// deterministic filter are the real ones, the uid service is a stand-in, and every other class is
// `StandIn` unless listed in `alsoKept`.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Filters/DeterministicFilter.h"
#include "Tests/Source/Core/Component/TestComponents.h"

template <typename StandIn>
std::vector<Com::ClassTableRow> ZeroBusClasses(std::initializer_list<std::uint32_t> alsoKept = {}) {
  std::vector<Com::ClassTableRow> rows;
  for (Com::ClassTableRow row : Com::DaemonClassTable()) {
    if (row.classId == ClassIds::kSituationalModelUid) {
      row.factory = &ActivatableClass<TestComponents::UidState, 0>::CreateInstance;
    } else if (row.classId == ClassIds::kDeterministicFilter) {
      row.factory = &Filter::DeterministicFilter::CreateInstance;
    } else if (row.classId != ClassIds::kEventBus && std::ranges::find(alsoKept, row.classId) == alsoKept.end()) {
      row.factory = &ActivatableClass<StandIn, 0>::CreateInstance;
    }
    rows.push_back(row);
  }
  return rows;
}

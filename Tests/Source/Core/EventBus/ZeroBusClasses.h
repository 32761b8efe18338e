#pragma once
// A class table for a bus built from the embedded configuration: the bus and the deterministic filter
// are the real ones, the uid service is a stand-in, and every other class is `StandIn` unless it is a
// core class listed in `alsoKept`.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Core/Component/ZeroClassTable.h"

template <typename StandIn>
std::vector<Com::ClassTableRow> ZeroBusClasses(std::initializer_list<std::uint32_t> alsoKept = {}) {
  std::vector<Com::ClassTableRow> built{
      ZeroClasses::CoreRow(ClassIds::kEventBus),
      ZeroClasses::CoreRow(ClassIds::kDeterministicFilter),
      {ClassIds::kSituationalModelUid, "UidState", &ActivatableClass<TestComponents::UidState, 0>::CreateInstance},
  };
  for (std::uint32_t id : alsoKept) built.push_back(ZeroClasses::CoreRow(id));
  return ZeroClasses::Table(&ActivatableClass<StandIn, 0>::CreateInstance, built);
}

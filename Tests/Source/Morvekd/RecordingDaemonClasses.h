#pragma once
// The program's class table for a core started in a test: the uid service is a stand-in, and `recorder`
// takes the place of every class not built yet and of every class that `alsoRecorded` picks.

#include <cstdint>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Tests/Source/Core/Component/TestComponents.h"

inline std::vector<Com::ClassTableRow> RecordingDaemonClasses(Com::ClassFactory recorder,
                                                              bool (*alsoRecorded)(std::uint32_t classId)) {
  std::vector<Com::ClassTableRow> table;
  for (Com::ClassTableRow row : Morvekd::DaemonClassTable()) {
    if (row.classId == ClassIds::kSituationalModelUid) {
      row.factory = &ActivatableClass<TestComponents::UidState, 0>::CreateInstance;
    } else if (row.factory == &Com::ClassNotBuilt || alsoRecorded(row.classId)) {
      row.factory = recorder;
    }
    table.push_back(row);
  }
  return table;
}

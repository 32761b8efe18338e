#pragma once
// The program's class table for a core started in a test: the uid service is a stand-in, and `recorder`
// takes the place of every class not built yet and of the classes listed in `alsoRecorded`.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Morvekd/ClassTable/DaemonClassTable.h"
#include "Tests/Source/Core/Component/TestComponents.h"

inline std::vector<Com::ClassTableRow> RecordingDaemonClasses(Com::ClassFactory recorder,
                                                              std::initializer_list<std::uint32_t> alsoRecorded) {
  std::vector<Com::ClassTableRow> table;
  for (Com::ClassTableRow row : Morvekd::DaemonClassTable()) {
    bool listed = false;
    for (std::uint32_t id : alsoRecorded) listed |= row.classId == id;
    if (row.classId == ClassIds::kSituationalModelUid) {
      row.factory = &ActivatableClass<TestComponents::UidState, 0>::CreateInstance;
    } else if (row.factory == &Com::ClassNotBuilt || listed) {
      row.factory = recorder;
    }
    table.push_back(row);
  }
  return table;
}

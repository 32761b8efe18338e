#pragma once
// The class table of the daemon's own module: the 46 classes morvekd can create, by class id, in table
// order (a configuration names classes by id; the module's entry point runs a row by its index).

#include <span>

#include "Source/Core/Component/ClassTable.h"

namespace Morvekd {

std::span<const Com::ClassTableRow> DaemonClassTable();

}  // namespace Morvekd

#pragma once
// Running the daemon before every class of its configuration is built: the embedded configuration's bus
// needs every class it names, so while some rows of the class table still answer STATUS_NOT_IMPLEMENTED
// the core cannot start. `morvekd --stand-in-unbuilt-classes` (the demo) swaps those rows for an inert
// component that takes every role the bus gives (receiver, source, configurable, bus service) and does
// nothing, so the built parts run end to end. Without the option the daemon uses its table as it is.

#include <span>
#include <string>
#include <vector>

#include "Source/Core/Component/ClassTable.h"

namespace Morvekd {

// `classes` with every not-built row's factory replaced by the inert stand-in's.
std::vector<Com::ClassTableRow> WithUnbuiltClassesStoodIn(std::span<const Com::ClassTableRow> classes);
// The names of the rows of `classes` whose class is not built, in table order.
std::vector<std::string> UnbuiltClassNames(std::span<const Com::ClassTableRow> classes);

}  // namespace Morvekd

#pragma once
// The class table of the daemon's own module: every class it can create, by class id, with its factory.

#include <cstdint>
#include <span>
#include <string_view>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"

namespace Com {

using ClassFactory = NTSTATUS (*)(void* context, IComponent** out);

struct ClassTableRow {
  std::uint32_t classId;
  std::string_view className;
  ClassFactory factory;
};

// The 46 rows in table order. A row whose class is not built yet has a factory that answers
// STATUS_NOT_IMPLEMENTED; the code that builds the class puts its factory into the row.
std::span<const ClassTableRow> DaemonClassTable();

// The factory of rows whose classes are not built yet.
NTSTATUS ClassNotBuilt(void* context, IComponent** out);

}  // namespace Com

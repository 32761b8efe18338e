#pragma once
// The shape of a module's class table: every class it can create, by class id, with its factory. The
// component manager is given its table; the daemon's own table belongs to the morvekd program, which
// links every library that builds a class.

#include <cstdint>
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

// The factory of a row whose class is not built: STATUS_NOT_IMPLEMENTED and no component.
NTSTATUS ClassNotBuilt(void* context, IComponent** out);

}  // namespace Com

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

// The rows of the adapters that host object-layer components (bus bridge, cloud communication, the
// object-layer actors and event sources) name classes built above the core: the library that builds
// one binds its factory here; until then the row answers STATUS_NOT_IMPLEMENTED. A null factory unbinds
// it. Bind at start-up, before a component manager is created (the table is read without a lock).
// False for a class whose row does not take a binding.
bool BindClassFactory(std::uint32_t classId, ClassFactory factory);

}  // namespace Com

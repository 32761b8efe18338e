#pragma once
// Rows of the class table whose classes are built above the core (the adapters that host components of
// the object layer). The core cannot name those classes, so such a row's factory forwards to the factory
// that the owning library binds at start-up; until one is bound the row answers STATUS_NOT_IMPLEMENTED
// like any class that is not built.

#include <atomic>
#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/ClassTable.h"

namespace Com {

template <std::uint32_t ClassId>
struct BoundClass {
  static inline std::atomic<ClassFactory> factory{nullptr};

  static NTSTATUS CreateInstance(void* context, IComponent** out) {
    const ClassFactory bound = factory.load(std::memory_order_acquire);
    return bound != nullptr ? bound(context, out) : ClassNotBuilt(context, out);
  }
};

// Binds `factory` to the row of `classId` (null unbinds it). False when the class's row does not
// forward to a bound factory.
bool BindClassFactory(std::uint32_t classId, ClassFactory factory);

}  // namespace Com

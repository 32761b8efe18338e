#include "Source/Core/Events/BusInitialization.h"

#include <new>

namespace Events {

NTSTATUS BusInitialization::Create(void* context, IEvent** event) {
  if (event == nullptr) return STATUS_INVALID_PARAMETER;
  auto* created = new (std::nothrow) BusInitialization(context);
  *event = created;
  return created == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

}  // namespace Events

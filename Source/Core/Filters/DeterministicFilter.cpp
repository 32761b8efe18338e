#include "Source/Core/Filters/DeterministicFilter.h"

#include <new>

namespace Filter {

NTSTATUS DeterministicFilter::CreateInstance(void* context, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  auto* filter = new (std::nothrow) DeterministicFilter(context);
  *out = filter != nullptr ? filter->AsComponent() : nullptr;
  return filter != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace Filter

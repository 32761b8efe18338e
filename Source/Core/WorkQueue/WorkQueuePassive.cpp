#include "Source/Core/WorkQueue/WorkQueuePassive.h"

#include "Source/Core/Component/ActivatableClass.h"

namespace WorkQueue {

NTSTATUS WorkQueuePassive::CreateInstance(void* context, IComponent** out) {
  return ActivatableClass<WorkQueuePassive, kActivationNonPagedSingleton>::CreateInstance(context, out);
}

}  // namespace WorkQueue

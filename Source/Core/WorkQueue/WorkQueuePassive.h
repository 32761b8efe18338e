#pragma once
// WorkQueue::WorkQueuePassive: the process's shared work queue, created once by the component model
// (singleton activation) and obtained by class id and IWorkQueue. A read-write lock and at most 10
// workers.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/WorkQueue/WorkQueue.h"

namespace WorkQueue {

inline constexpr std::uint32_t kPassiveMaximumWorkers = 10;

class WorkQueuePassive : public WorkQueue {
 public:
  explicit WorkQueuePassive(void* context) : WorkQueue(context, 0, kPassiveMaximumWorkers) {}

  // The class-table factory: one instance per process while it lives.
  static NTSTATUS CreateInstance(void* context, IComponent** out);
};

}  // namespace WorkQueue

#pragma once
// The work-queue interface: deferred and periodic work items run on a pool of worker threads when
// they fall due. Times are in milliseconds; the queue's clock is the continuous 100-ns tick clock.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"

// Handle of a work item. Opaque: only the queue that made it looks inside.
struct _QV_WORK_HANDLE;
using QV_WORK_HANDLE = _QV_WORK_HANDLE;

namespace WorkQueue {

using PQV_WORK_HANDLE_ROUTINE = void (*)(_QV_WORK_HANDLE* handle, std::uint64_t context);
using PQV_WORK_ROUTINE = void (*)(std::uint64_t context);

struct IWorkQueue : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kWorkQueue;

  // A new item, not scheduled. `cleanup` (may be null) runs once when the item is released.
  virtual NTSTATUS CreateWorkItem(PQV_WORK_HANDLE_ROUTINE routine, PQV_WORK_HANDLE_ROUTINE cleanup,
                                  std::uint64_t context, _QV_WORK_HANDLE** handle) = 0;
  // Schedules the item `delayMilliseconds` from now; while it runs, schedules one further run.
  virtual NTSTATUS ActivateWorkItem(_QV_WORK_HANDLE* handle, std::uint32_t delayMilliseconds) = 0;
  // Takes the item off the schedule and waits for a run in progress on another thread to end.
  virtual NTSTATUS CancelWorkItem(_QV_WORK_HANDLE* handle) = 0;
  // Cancels, runs the clean-up routine and frees the item.
  virtual NTSTATUS ReleaseWorkItem(_QV_WORK_HANDLE* handle) = 0;
  // A one-shot item that frees itself after its run; `releaseKey` (non-zero) groups items for
  // ReleaseWorkItems.
  virtual NTSTATUS CreateAndActivateWorkItem(PQV_WORK_ROUTINE routine, PQV_WORK_ROUTINE cleanup, std::uint64_t context,
                                             std::uint64_t releaseKey, std::uint32_t delayMilliseconds) = 0;
  // Releases every item created with `releaseKey`; new items with that key are refused meanwhile.
  virtual void ReleaseWorkItems(std::uint64_t releaseKey) = 0;
  // Any out pointer may be null.
  virtual void GetStats(std::uint32_t* maximumWorkers, std::uint32_t* workersKept, std::uint32_t* periodMilliseconds,
                        std::uint32_t* workerThreads, std::uint32_t* busyWorkers) = 0;
  virtual NTSTATUS SetConfig(std::uint32_t workersKept, std::uint32_t periodMilliseconds) = 0;
  // Nothing in this system moves the queue's time; always STATUS_NOT_IMPLEMENTED.
  virtual NTSTATUS AdvanceTimeDelta(std::uint64_t delta) = 0;
};

}  // namespace WorkQueue

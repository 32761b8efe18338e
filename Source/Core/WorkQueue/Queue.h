#pragma once
// Utils::Queue: a first-in-first-out hand-off of intrusive list entries to a fixed set of threads.
// Each thread takes the oldest entry and calls the queue's routine with it (cancelled 0). Destroying
// the queue stops its threads after the entries they are running and hands every entry still queued
// to the routine with cancelled 1, in order, so the routine can free what it owns.
// A queue may be destroyed from one of its own routines: that thread ends once its routine returns.

#include <cstdint>

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"

namespace Utils {

using PQUEUE_ROUTINE = void (*)(LIST_ENTRY* entry, std::uint8_t cancelled, void* context);

class IQueue {
 public:
  virtual ~IQueue() = default;  // stops the threads and hands back what is left
  // Appends at the tail and wakes one thread. The entry belongs to the queue until its routine is
  // called with it.
  virtual void Enqueue(LIST_ENTRY* entry) = 0;
  // TRUE on one of the queue's own threads.
  virtual bool InWorkerThread() = 0;
};

// A queue served by `threadCount` threads (none for 0: entries wait for destruction). The two
// reserved arguments are unused. STATUS_INSUFFICIENT_RESOURCES without memory; a thread that cannot
// be started gives its status, after the ones already started are stopped again.
NTSTATUS CreateQueueInstance(PQUEUE_ROUTINE routine, std::uint32_t threadCount, void* reserved1, void* reserved2,
                             void* context, IQueue** queue);

}  // namespace Utils

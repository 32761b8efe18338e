#pragma once
// The error manager's hand-off of queued reports to one thread of its own: entries are handed to the
// routine in order; entries still queued when the queue is destroyed are handed with `cancelled` set.

#include <cstdint>

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"

namespace Error {

using ReportQueueRoutine = void (*)(LIST_ENTRY* entry, std::uint8_t cancelled, void* context);

struct ReportQueue;

// STATUS_INSUFFICIENT_RESOURCES when the queue or its thread cannot be created.
NTSTATUS CreateReportQueue(ReportQueueRoutine routine, void* context, ReportQueue** out);
void EnqueueReport(ReportQueue* queue, LIST_ENTRY* entry);
// Stops the thread after the entry it is running and hands every entry still queued to the routine.
void DestroyReportQueue(ReportQueue* queue);

}  // namespace Error

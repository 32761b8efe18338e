#pragma once
// The quarantine store's process-wide state: created at core start, destroyed at core stop. It holds
// the store lock, the deletion worker's work and stop events and its thread, the lists of pending
// deletions and known volumes with the volume-list lock, and the absolute path of the quarantine
// folder under the daemon's base directory.
//
// This is the store's frame: the worker runs and stops with the store, but no operation queues work
// for it yet, and the lists stay empty (quarantining, releasing, listing and the volume list come with
// the quarantine actor).

#include <atomic>
#include <shared_mutex>

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Sync/Event.h"

// The name of the quarantine folder under the base directory.
extern const UNICODE_STRING g_QuarantineFolder;

struct QUARANTINE_GLOBALS {
  std::shared_mutex StoreLock;
  QV_EVENT WorkEvent;  // manual reset: deletions are waiting
  QV_EVENT StopEvent;  // manual reset: the worker ends
  LIST_ENTRY PendingDeletions;
  UNICODE_STRING* QuarantineFolder;  // absolute, one pool block
  LIST_ENTRY Volumes;
  std::shared_mutex VolumeLock;  // taken after StoreLock when both are needed
};

// The store's state while it runs, else null.
extern std::atomic<QUARANTINE_GLOBALS*> g_QuarantineGlobals;

// Creates the state and starts the deletion worker. STATUS_INSUFFICIENT_RESOURCES without memory or
// when the folder path cannot be formed, the event or thread failure otherwise, STATUS_QV_ALREADY_STARTED
// while the store runs; on failure nothing stays allocated.
NTSTATUS QuarantineInitialize();
// Stops the worker and frees the state; nothing when the store does not run.
void QuarantineFinalize();

// Starts the deletion worker over `globals` unless one runs; stops it (signalling its stop event, then
// its work event, and waiting for it).
NTSTATUS QuarantineInitializeThread(QUARANTINE_GLOBALS* globals);
void QuarantineFinalizeThread(QUARANTINE_GLOBALS* globals);
// True while the deletion worker thread exists (diagnostics).
bool QuarantineWorkerRunning();

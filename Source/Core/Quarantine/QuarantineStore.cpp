#include "Source/Core/Quarantine/QuarantineStore.h"

#include <mutex>
#include <new>

#include "Source/Core/Files/QvPaths.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Sync/Thread.h"

namespace {

char16_t gQuarantineFolderText[] = u"Quarantine";

// Start and stop run on the core's start-up thread; the lock keeps a stray second caller from racing.
std::mutex gLifeLock;

// The one deletion worker and its thread manager.
QV_THREAD s_DeletionThread = nullptr;
QV_THREAD_MANAGER s_ThreadManager = nullptr;
bool s_HaveThreadManager = false;

// Waits for deletions; after each pass gives the stop event 50 ms. The work event is cleared before a
// pass, so a deletion queued during the pass is seen by the next one.
void QuarantineDeletionWorker(void* argument) {
  auto* globals = static_cast<QUARANTINE_GLOBALS*>(argument);
  for (;;) {
    (void)QvWaitForEvent(&globals->WorkEvent, QV_WAIT_INFINITE);
    QvResetEvent(&globals->WorkEvent);
    {
      // A pass over the pending deletions; nothing queues them yet, so the list is empty.
      std::unique_lock store(globals->StoreLock);
    }
    if (QvWaitForEvent(&globals->StopEvent, 50) == STATUS_SUCCESS) return;
  }
}

void FreeGlobals(QUARANTINE_GLOBALS* globals, int eventsCreated) {
  if (eventsCreated > 1) QvCloseEvent(&globals->StopEvent);
  if (eventsCreated > 0) QvCloseEvent(&globals->WorkEvent);
  FreePool(globals->QuarantineFolder);
  delete globals;
}

}  // namespace

extern const UNICODE_STRING g_QuarantineFolder{20, 22, gQuarantineFolderText};
std::atomic<QUARANTINE_GLOBALS*> g_QuarantineGlobals{nullptr};

NTSTATUS QuarantineInitializeThread(QUARANTINE_GLOBALS* globals) {
  if (s_DeletionThread != nullptr) return STATUS_SUCCESS;
  if (!s_HaveThreadManager) {
    const NTSTATUS status = QvCreateThreadManager(&s_ThreadManager);
    if (!NT_SUCCESS(status)) return status;
    s_HaveThreadManager = true;
  }
  const NTSTATUS status = QvCreateThread(&s_DeletionThread, s_ThreadManager, &QuarantineDeletionWorker, globals);
  if (!NT_SUCCESS(status)) {
    QvReleaseThreadManager(s_ThreadManager);
    s_ThreadManager = nullptr;
    s_HaveThreadManager = false;
  }
  return status;
}

void QuarantineFinalizeThread(QUARANTINE_GLOBALS* globals) {
  if (s_DeletionThread != nullptr) {
    // Stop first: a worker woken by the work signal then always finds the stop set after its pass. With
    // work first, a worker that took the work signal and whose 50 ms check ran out before the stop was
    // set would wait for work again, never be woken, and the join below would hang.
    QvSetEvent(&globals->StopEvent);
    QvSetEvent(&globals->WorkEvent);
    QvWaitForExitThread(s_DeletionThread, s_ThreadManager);
    s_DeletionThread = nullptr;
  }
  if (s_HaveThreadManager) QvReleaseThreadManager(s_ThreadManager);
  s_ThreadManager = nullptr;
  s_HaveThreadManager = false;
}

bool QuarantineWorkerRunning() {
  std::lock_guard guard(gLifeLock);
  return s_DeletionThread != nullptr;
}

NTSTATUS QuarantineInitialize() {
  std::lock_guard guard(gLifeLock);
  if (g_QuarantineGlobals.load(std::memory_order_acquire) != nullptr) return STATUS_QV_ALREADY_STARTED;
  auto* globals = new (std::nothrow) QUARANTINE_GLOBALS{};
  if (globals == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  InitializeListHead(&globals->PendingDeletions);
  InitializeListHead(&globals->Volumes);
  NTSTATUS status = QvInitializeEvent(&globals->WorkEvent, true, false);
  if (!NT_SUCCESS(status)) {
    FreeGlobals(globals, 0);
    return status;
  }
  if (!NT_SUCCESS(status = QvInitializeEvent(&globals->StopEvent, true, false))) {
    FreeGlobals(globals, 1);
    return status;
  }
  globals->QuarantineFolder = GetQvAbsolutePath(&g_QuarantineFolder, nullptr);
  if (globals->QuarantineFolder == nullptr) {
    FreeGlobals(globals, 2);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status = QuarantineInitializeThread(globals))) {
    FreeGlobals(globals, 2);
    return status;
  }
  g_QuarantineGlobals.store(globals, std::memory_order_release);
  return STATUS_SUCCESS;
}

void QuarantineFinalize() {
  std::lock_guard guard(gLifeLock);
  QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.exchange(nullptr, std::memory_order_acq_rel);
  if (globals == nullptr) return;
  QuarantineFinalizeThread(globals);
  FreeGlobals(globals, 2);
}

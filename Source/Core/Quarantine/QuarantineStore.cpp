#include "Source/Core/Quarantine/QuarantineStore.h"

#include <mutex>
#include <new>
#include <shared_mutex>

#include "NtCompat/FileTime.h"
#include "Platform/Clock/Clock.h"
#include "Source/Core/Files/QvPaths.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineVolumes.h"

namespace {

char16_t gQuarantineFolderText[] = u"Quarantine";

// Start and stop run on the core's start-up thread; the lock keeps a stray second caller from racing.
std::mutex gLifeLock;
// Held shared by every operation while it uses the state, exclusively by the stop while it frees it.
std::shared_mutex& UseLock() {
  static std::shared_mutex lock;
  return lock;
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

QuarantineStoreUse::QuarantineStoreUse()
    : use_(UseLock()), globals_(g_QuarantineGlobals.load(std::memory_order_acquire)) {}

std::uint64_t QuarantineNow() {
  const timespec wall = Platform::CurrentClock().WallTime();
  if (wall.tv_sec < 0) return 0;
  // (seconds x 10^9 + microseconds x 1000) / 100: the clock is read to the microsecond.
  const auto micros = static_cast<std::uint32_t>(wall.tv_nsec / 1000);
  return QvFileTimeFromPosix(static_cast<std::uint64_t>(wall.tv_sec), micros * 1000u);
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
  QuarantineSettleUnderWay(globals->QuarantineFolder);
  if (!NT_SUCCESS(status = QuarantineInitializeThread(globals))) {
    FreeGlobals(globals, 2);
    return status;
  }
  g_QuarantineGlobals.store(globals, std::memory_order_release);
  return STATUS_SUCCESS;
}

void QuarantineFinalize() {
  std::lock_guard guard(gLifeLock);
  // Operations in flight end first (a copy, a release's remaining records); later ones find no store.
  std::unique_lock use(UseLock());
  QUARANTINE_GLOBALS* globals = g_QuarantineGlobals.exchange(nullptr, std::memory_order_acq_rel);
  if (globals == nullptr) return;
  QuarantineFinalizeThread(globals);
  FreePendingDeletions(globals);
  FreeQuarantineVolumes(globals);
  FreeGlobals(globals, 2);
}

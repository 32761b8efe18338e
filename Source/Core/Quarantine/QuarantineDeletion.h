#pragma once
// Deferred deletion of originals that resisted deletion right after they were copied into quarantine.
// One worker thread retries each pending deletion back to back, 200 times, then reports it to the
// error manager and gives it up (the quarantined copy stays).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

struct QUARANTINE_GLOBALS;

inline constexpr std::uint32_t kQuarantineDeletionAttempts = 200;

struct QUARANTINE_PENDING_DELETION {
  LIST_ENTRY Links;
  std::uint32_t Attempts;
  std::uint8_t Hash[32];
  // The file that was copied, as it was: a retry deletes the path only while it names this file,
  // unchanged. The descriptor (-1 when none could be had) keeps the file's inode from being reused by a
  // new file meanwhile.
  struct stat Copied;
  int Descriptor;
  UNICODE_STRING Path;  // in the same block
};

// Deletes the file open as `descriptor` from `path` now (detail 0x1000; already gone, or the path leads to
// another file now: 0x1014) or queues it for the worker (0x1017), all success; a failure to queue
// fails (0x1016, STATUS_INSUFFICIENT_RESOURCES), and so does a file changed since it was looked at
// through `descriptor`, or open for writing (0x100D, STATUS_QV_SHARING_VIOLATION; it stays). The name is removed
// through `folder`, the path's folder as the caller opened it (QuarantineFiles::OpenUserFolder), or (-1) through a
// fresh such walk; the worker's retries walk again and check the name still names that file, unchanged (a changed one
// stays, as does one open for writing, and one the path still leads to through a link its user can change: all are
// retried, and reported once the attempts run out). Called with the store lock held exclusively.
NTSTATUS QuarantineDeleteFile(QUARANTINE_GLOBALS* globals, int folder, const UNICODE_STRING* path,
                              const std::uint8_t* hash, int descriptor, std::uint16_t* detail);

// Closes `descriptor` on the deletion worker, or here when no worker runs. For a file whose last name
// is gone: its last close frees its blocks, which on some file systems (online discard) takes as long
// as copying it, and the caller need not wait for that. Takes ownership; -1 is ignored.
void QuarantineCloseLater(QUARANTINE_GLOBALS* globals, int descriptor);
// Descriptors handed to QuarantineCloseLater and not closed yet (diagnostics, tests and benchmarks).
std::uint32_t QuarantineClosesWaiting();

// Starts the deletion worker over `globals` unless one runs; stops it (signalling its work event, then
// its stop event, and waiting for it).
NTSTATUS QuarantineInitializeThread(QUARANTINE_GLOBALS* globals);
void QuarantineFinalizeThread(QUARANTINE_GLOBALS* globals);
// True while the deletion worker thread exists (diagnostics).
bool QuarantineWorkerRunning();
// Frees the deletions still pending and closes the descriptors still waiting (the store's stop, after
// the worker ended).
void FreePendingDeletions(QUARANTINE_GLOBALS* globals);
// Pending deletions now (diagnostics; takes the store lock shared).
std::uint32_t QuarantinePendingDeletionCount();

// How a given-up deletion is reported: ReportError(facility, status, file, line, p1, p2, p3) of the
// error manager by default. Tests replace it; null restores the default.
using QuarantineErrorReporter = void (*)(std::uint32_t facility, NTSTATUS status, std::uint32_t file,
                                         std::uint32_t line, std::uint64_t p1, std::uint64_t p2, std::uint64_t p3);
void SetQuarantineErrorReporter(QuarantineErrorReporter reporter);

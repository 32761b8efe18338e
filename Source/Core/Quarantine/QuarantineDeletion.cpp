#include "Source/Core/Quarantine/QuarantineDeletion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Error/ErrorManager.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineFiles.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Sync/Thread.h"

namespace {

using namespace QuarantineDetail;

constexpr std::uint32_t kPendingTag = PoolTag("QVqd");
constexpr std::uint32_t kReportLine = 219;

// The one deletion worker and its thread manager; started and stopped under the store's life lock.
QV_THREAD s_DeletionThread = nullptr;
QV_THREAD_MANAGER s_ThreadManager = nullptr;
bool s_HaveThreadManager = false;
std::atomic<bool> s_WorkerRunning{false};
std::atomic<std::uint32_t> s_ClosesWaiting{0};  // queued and not yet closed

void ReportToErrorManager(std::uint32_t facility, NTSTATUS status, std::uint32_t file, std::uint32_t line,
                          std::uint64_t p1, std::uint64_t p2, std::uint64_t p3) {
  if (Error::IErrorManager* errors = Error::ErrorManager::GetErrorManager(Error::IErrorManager::kInterfaceId)) {
    (void)errors->ReportError(facility, status, file, line, p1, p2, p3);
  }
}

std::atomic<QuarantineErrorReporter> s_Reporter{nullptr};

std::uint64_t BigEndianWord(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(p[0]) << 24 | static_cast<std::uint64_t>(p[1]) << 16 |
         static_cast<std::uint64_t>(p[2]) << 8 | p[3];
}

// Done with the deletion: the file is deleted or gone from the path. A file open for writing, or changed
// since its copy (it stays: the bytes written since are in no copy), is still at the path: it is retried,
// and reported when it stays.
bool Settled(NTSTATUS status) {
  return NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_QV_OBJECT_PATH_NOT_FOUND;
}

void FreePending(QUARANTINE_PENDING_DELETION* pending) {
  if (pending->Descriptor >= 0) close(pending->Descriptor);
  FreePool(pending, kPendingTag);
}

// Removes the file `copied` describes, unchanged (its bytes have the SHA-256 `hash`), from `path` through
// `folder`, or through the path's folder walked again (QuarantineFiles::OpenUserFolder) when `folder` is -1.
// A path that no longer leads to that file (another file at the name, or a folder on the way swapped for
// a link to another tree) counts as gone: the file that was copied is not there. One that still leads to
// it through a link its user can change is not: the file opens at its path, and is never removed through
// that link; it is a failure to remove, retried and reported as any other.
NTSTATUS DeleteSameFile(int folder, const UNICODE_STRING* path, const struct stat& copied, const std::uint8_t* hash) {
  std::string text, folderText, name;
  NTSTATUS status = QuarantineFiles::Utf8(path, &text);
  if (!NT_SUCCESS(status)) return status;
  if (!QuarantineFiles::SplitPath(text, &folderText, &name)) return STATUS_OBJECT_NAME_NOT_FOUND;
  QuarantineFiles::Fd walked;
  if (folder < 0) {
    walked.reset(QuarantineFiles::OpenUserFolder(folderText));
    if (!walked) {
      if (errno == ELOOP) return QuarantineFiles::GoneUnlessReached(AT_FDCWD, text.c_str(), copied);
      return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_NAME_NOT_FOUND : QuarantineFiles::StatusOf(errno);
    }
    folder = walked.get();
  }
  return QuarantineFiles::RemoveSameFile(folder, name, copied, hash);
}

// One pass: every pending deletion is retried back to back until it is deleted, gone, or has failed
// kQuarantineDeletionAttempts times. Runs under the store lock held exclusively.
void DeletionPass(QUARANTINE_GLOBALS* globals) {
  while (!IsListEmpty(&globals->PendingDeletions)) {
    LIST_ENTRY* entry = globals->PendingDeletions.Flink;
    while (entry != &globals->PendingDeletions) {
      LIST_ENTRY* next = entry->Flink;
      auto* pending = CONTAINING_RECORD(entry, QUARANTINE_PENDING_DELETION, Links);
      const NTSTATUS status = DeleteSameFile(-1, &pending->Path, pending->Copied, pending->Hash);
      bool done = Settled(status);
      if (!done && ++pending->Attempts >= kQuarantineDeletionAttempts) {
        const QuarantineErrorReporter reporter = s_Reporter.load(std::memory_order_acquire);
        (reporter != nullptr ? reporter : &ReportToErrorManager)(
            ClassIds::kQuarantineActor, STATUS_QV_QUARANTINE_DELETION_FAILED, 0, kReportLine,
            static_cast<std::uint32_t>(status), BigEndianWord(pending->Hash), BigEndianWord(pending->Hash + 4));
        done = true;
      }
      if (done) {
        RemoveEntryList(entry);
        FreePending(pending);
      }
      entry = next;
    }
  }
}

void CloseWaitingDescriptors(QUARANTINE_GLOBALS* globals) {
  std::vector<int> descriptors;
  {
    std::lock_guard lock(globals->CloseLock);
    descriptors.swap(globals->DescriptorsToClose);
  }
  for (const int descriptor : descriptors) {
    close(descriptor);
    s_ClosesWaiting.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Waits for deletions and descriptors to close. The work event is cleared before the pass takes the
// lists, so work queued at any moment is either in this pass or signals the next one; after each pass
// the stop event gets 50 ms. Descriptors are closed outside the store lock: a slow close must not hold
// up the next quarantine.
void QuarantineDeletionWorker(void* argument) {
  auto* globals = static_cast<QUARANTINE_GLOBALS*>(argument);
  for (;;) {
    (void)QvWaitForEvent(&globals->WorkEvent, QV_WAIT_INFINITE);
    QvResetEvent(&globals->WorkEvent);
    CloseWaitingDescriptors(globals);
    {
      std::unique_lock store(globals->StoreLock);
      DeletionPass(globals);
    }
    if (QvWaitForEvent(&globals->StopEvent, 50) == STATUS_SUCCESS) return;
  }
}

}  // namespace

void SetQuarantineErrorReporter(QuarantineErrorReporter reporter) {
  s_Reporter.store(reporter, std::memory_order_release);
}

NTSTATUS QuarantineDeleteFile(QUARANTINE_GLOBALS* globals, int folder, const UNICODE_STRING* path,
                              const std::uint8_t* hash, int descriptor, std::uint16_t* detail) {
  struct stat copied {};
  if (fstat(descriptor, &copied) != 0) {
    *detail = kOriginalAlreadyGone;  // nothing names a file that cannot be looked at
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = DeleteSameFile(folder, path, copied, hash);
  if (NT_SUCCESS(status)) {
    *detail = kSuccess;
    return STATUS_SUCCESS;
  }
  if (status == STATUS_QV_SHARING_VIOLATION) {
    *detail = kSizeNotRead;
    return status;
  }
  if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_QV_OBJECT_PATH_NOT_FOUND) {
    *detail = kOriginalAlreadyGone;
    return STATUS_SUCCESS;
  }
  auto* pending = static_cast<QUARANTINE_PENDING_DELETION*>(
      AllocatePool(PagedPool, sizeof(QUARANTINE_PENDING_DELETION) + path->Length + sizeof(char16_t), kPendingTag));
  if (pending == nullptr) {
    *detail = kNoMemoryToQueueDeletion;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  new (pending) QUARANTINE_PENDING_DELETION{};
  std::memcpy(pending->Hash, hash, sizeof pending->Hash);
  pending->Copied = copied;
  pending->Descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  auto* text = reinterpret_cast<char16_t*>(pending + 1);
  std::memcpy(text, path->Buffer, path->Length);
  text[path->Length / 2] = u'\0';
  pending->Path = {path->Length, static_cast<std::uint16_t>(path->Length + sizeof(char16_t)), text};
  InsertTailList(&globals->PendingDeletions, &pending->Links);
  QvSetEvent(&globals->WorkEvent);
  *detail = kDeletionQueued;
  return STATUS_SUCCESS;
}

void QuarantineCloseLater(QUARANTINE_GLOBALS* globals, int descriptor) {
  if (descriptor < 0) return;
  if (!s_WorkerRunning.load(std::memory_order_acquire)) {
    close(descriptor);
    return;
  }
  {
    std::lock_guard lock(globals->CloseLock);
    try {
      globals->DescriptorsToClose.push_back(descriptor);
    } catch (const std::bad_alloc&) {
      close(descriptor);  // no room to queue it: the caller waits after all
      return;
    }
    s_ClosesWaiting.fetch_add(1, std::memory_order_acq_rel);
  }
  QvSetEvent(&globals->WorkEvent);
}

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
    return status;
  }
  s_WorkerRunning.store(true, std::memory_order_release);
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
    s_WorkerRunning.store(false, std::memory_order_release);
  }
  if (s_HaveThreadManager) QvReleaseThreadManager(s_ThreadManager);
  s_ThreadManager = nullptr;
  s_HaveThreadManager = false;
}

std::uint32_t QuarantineClosesWaiting() { return s_ClosesWaiting.load(std::memory_order_acquire); }

bool QuarantineWorkerRunning() { return s_WorkerRunning.load(std::memory_order_acquire); }

void FreePendingDeletions(QUARANTINE_GLOBALS* globals) {
  CloseWaitingDescriptors(globals);
  std::unique_lock store(globals->StoreLock);
  while (!IsListEmpty(&globals->PendingDeletions)) {
    FreePending(CONTAINING_RECORD(RemoveHeadList(&globals->PendingDeletions), QUARANTINE_PENDING_DELETION, Links));
  }
}

std::uint32_t QuarantinePendingDeletionCount() {
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return 0;
  std::shared_lock store(globals->StoreLock);
  std::uint32_t count = 0;
  for (LIST_ENTRY* e = globals->PendingDeletions.Flink; e != &globals->PendingDeletions; e = e->Flink) ++count;
  return count;
}

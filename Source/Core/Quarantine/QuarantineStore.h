#pragma once
// The quarantine store: takes a file out of use by copying it, encoded, into the quarantine folder
// (`/Library/QV/Quarantine`, under the root prefix, mode 0700), removing the original, and keeping
// beside the copy a metadata file with its SHA-256, original path, owner, group, mode and life-cycle
// state. Records are released (restored), deleted, unwhitelisted (forgotten) or purged later.
//
// The process-wide state is created at core start and destroyed at core stop. Lock order: the store
// lock, then the volume-list lock. The deletion worker (QuarantineDeletion.h) and the volume list
// (QuarantineVolumes.h) belong to the store.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NtCompat/ListEntry.h"
#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Quarantine/QuarantineCodes.h"
#include "Source/Core/Quarantine/QuarantineInfo.h"
#include "Source/Core/Sync/Event.h"

// The name of the quarantine folder under the base directory.
extern const UNICODE_STRING g_QuarantineFolder;

struct QUARANTINE_VOLUME;

struct QUARANTINE_GLOBALS {
  std::shared_mutex StoreLock;
  QV_EVENT WorkEvent;  // manual reset: deletions are waiting
  QV_EVENT StopEvent;  // manual reset: the worker ends
  LIST_ENTRY PendingDeletions;
  UNICODE_STRING* QuarantineFolder;  // absolute, ends with "/", one pool block
  LIST_ENTRY Volumes;
  // Volumes by name, and the bytes of their names: the list's look-up and its bound (QuarantineVolumes.h).
  std::unordered_map<std::u16string_view, QUARANTINE_VOLUME*> VolumeIndex;
  std::size_t VolumeNameBytes;
  std::shared_mutex VolumeLock;  // taken after StoreLock when both are needed
  // Descriptors of files already unlinked whose last close the worker makes (QuarantineDeletion.h).
  std::mutex CloseLock;  // taken alone
  std::vector<int> DescriptorsToClose;
};

// The store's state while it runs, else null.
extern std::atomic<QUARANTINE_GLOBALS*> g_QuarantineGlobals;

// The running store's state for the length of one operation (null when the store does not run): the
// store's stop waits for every operation holding one, so the state is never freed under it (a release
// between two records, a quarantine before it takes the store lock). Not taken twice on one thread.
class QuarantineStoreUse {
 public:
  QuarantineStoreUse();
  QuarantineStoreUse(const QuarantineStoreUse&) = delete;
  QuarantineStoreUse& operator=(const QuarantineStoreUse&) = delete;
  QUARANTINE_GLOBALS* get() const { return globals_; }

 private:
  std::shared_lock<std::shared_mutex> use_;
  QUARANTINE_GLOBALS* globals_;
};

// Creates the state and starts the deletion worker. Records a crash left "under way" are settled first:
// the original still at its path makes the record failed (state 4); with the original gone and a whole
// data file beside it the record becomes releasable (state 1, detail 0x1014). STATUS_INSUFFICIENT_RESOURCES without
// memory or when the folder path cannot be formed, the event or thread failure otherwise, STATUS_QV_ALREADY_STARTED
// while the store runs; on failure nothing stays allocated.
NTSTATUS QuarantineInitialize();
// Settles the records a crash left under way in the folder `folderPath` (see QuarantineInitialize).
void QuarantineSettleUnderWay(const UNICODE_STRING* folderPath);
// Stops the worker and frees the state, the pending deletions and the volume list; nothing when the
// store does not run.
void QuarantineFinalize();

// Quarantines the file at `path` (opened following no symbolic link that a user can change; the
// original goes only after the record says "quarantined", and only while the path still names the file
// that was copied; a file that changed while it was copied stays and fails with 0xC0000043, 0x100D; one
// whose copy the folder cannot hold is refused before it is read: QuarantineRoom.h). `hash` must be 32
// bytes (else STATUS_INVALID_PARAMETER and nothing happens); a path longer than the metadata format
// holds (520 bytes of UTF-16) gives STATUS_NAME_TOO_LONG and nothing happens. On success `*info` is the
// new record (the caller frees it) and the detail 0x1000, 0x1014 or 0x1017; on failure no record, the
// detail of the failing step, and the record persisted in state 4. An original another process holds a
// write lease on is waited for on the calling thread (before the store lock) until its holder gives the
// lease back or the kernel takes it away: for a caller that may wait that long (up to a minute).
NTSTATUS QuarantineFile(const UNICODE_STRING* path, const SIZED_BUFFER* hash, QUARANTINE_INFO** info,
                        std::uint16_t* detail, std::uint32_t attributeLength, const std::uint8_t* attributes);
// The same over a descriptor the caller opened for reading (and read the attributes through); the path
// loses its name only while it still names that file. The descriptor stays the caller's.
NTSTATUS QuarantineOpenedFile(int descriptor, const UNICODE_STRING* path, const SIZED_BUFFER* hash,
                              QUARANTINE_INFO** info, std::uint16_t* detail, std::uint32_t attributeLength,
                              const std::uint8_t* attributes);

// Opens a file to be quarantined for reading, following no symbolic link that a user can change, and reads its
// owner, group and mode (the 12 bytes of _UNIX_ATTRS: uid, gid, mode, two zero bytes) through that
// descriptor; the descriptor is the caller's. Only a regular file is opened (a FIFO or a device, never
// opened, gives STATUS_INVALID_PARAMETER). The open's or fstat's status on failure. The open never
// waits for a lease: a file another process holds a write lease on fails at once, as an open that
// failed, and with `leased` its checked O_PATH descriptor is handed there (the caller's, else -1) for
// the caller to open it with Files::LeaseWaits where a wait holds nobody up.
inline constexpr std::uint32_t kQuarantineUnixAttributesSize = 12;
NTSTATUS QuarantineOpenOriginal(const UNICODE_STRING* path, int* descriptor,
                                std::uint8_t attributes[kQuarantineUnixAttributesSize], int* leased = nullptr);
// The owner, group and mode of an opened original, as QuarantineOpenOriginal reads them.
NTSTATUS QuarantineOriginalAttributes(int descriptor, std::uint8_t attributes[kQuarantineUnixAttributesSize]);

// Lists the folder's records in directory order. A hash filter must be exactly 32 bytes (else
// STATUS_INVALID_PARAMETER); with a maximum age (100-ns units) only records older than that age are
// listed (a record stamped after now, the clock having been set back, is not old). `*list` is null when nothing
// matched; the caller frees it. STATUS_NOT_FOUND when the folder cannot be opened.
NTSTATUS GetQuarantinedFiles(const SIZED_BUFFER* hashFilter, const std::uint64_t* maxAge, QUARANTINE_INFO** list);

// Act on every record of a list and update each record in memory (see the README for each action).
NTSTATUS ReleaseQuarantinedFiles(QUARANTINE_INFO* list);
NTSTATUS DeleteQuarantinedFiles(QUARANTINE_INFO* list);
NTSTATUS UnwhitelistQuarantinedFiles(QUARANTINE_INFO* list);
NTSTATUS PurgeQuarantinedFiles(QUARANTINE_INFO* list);

// Sets state, detail and status with the state time now; rewrites the metadata file when `persist`.
NTSTATUS SetQuarantineState(QUARANTINE_INFO* info, std::uint32_t state, std::uint16_t detail, NTSTATUS status,
                            bool persist);
// Reads one metadata file (not following a symbolic link) into a new record.
NTSTATUS ReadQuarantineInfo(const UNICODE_STRING* path, QUARANTINE_INFO** info);
// Writes the record's metadata file (version 3) through a temporary file renamed over it.
NTSTATUS PersistQuarantineInfo(const QUARANTINE_INFO* info);

// Opens the data file of the first record whose original path equals `path` ignoring case (among the
// records of `hashFilter`, or all when it is null) and reads its header: the descriptor (owned by the
// caller, positioned at the first data byte) and the original size. STATUS_QV_FILE_NOT_AVAILABLE when
// the folder is empty, STATUS_NOT_FOUND when no record has the path; the hash of the match in `hash`.
NTSTATUS OpenQuarantinedData(const SIZED_BUFFER* hashFilter, const UNICODE_STRING* path, int* descriptor,
                             std::uint64_t* size, std::uint8_t hash[kQuarantineHashLength]);

// The moments of a quarantine or a release after each write that decides what a crash leaves behind,
// the end of the copy, and the moments between the looks at the original and its removal (also on the
// deletion worker's retries). Tests stop the process, exhaust its descriptors or change the files there
// through the hook; null (the default) does nothing.
enum class QuarantineStep {
  UnderWayWritten,
  Copied,
  DataStored,
  RecordStored,
  OriginalDeleted,
  OriginalChecked,  // the original's name names the copied file, unchanged
  OriginalAside,    // what the name named is in the private folder, not yet looked at
  RestoreWritten,   // the restored bytes are written and flushed, not yet at the original path
};
using QuarantineStepHook = void (*)(QuarantineStep step);
void SetQuarantineStepHook(QuarantineStepHook hook);
// Calls the hook, if any, with `step`.
void QuarantineStepReached(QuarantineStep step);

// The current time as FILETIME (0 when the clock cannot be read).
std::uint64_t QuarantineNow();

#pragma once
// The volume list of the quarantine store: the volumes that mount events reported, with their media
// properties. A file may be quarantined only when it lies on a known volume that is local, writable
// and fixed, in a supported file system (FileSafeForQuarantine).
//
// The list is found by name through an index (a look-up per mount event and per quarantine, never a
// walk), and bounded: at most kMaxQuarantineVolumes records and kMaxQuarantineVolumeNameBytes of names.
// Mount reports, each of a new name, would otherwise grow it for as long as they come. A new volume
// that does not fit takes the place of the oldest records that refuse quarantine anyway (network,
// removable, ejectable or not writable: a file on them is refused as on an unknown volume, only with
// another detail code); when only volumes that allow quarantine are left it is not recorded, and its
// files are refused as on an unknown volume. Each record so dropped or not recorded is counted in the
// statistics row "Volume Records Dropped".

#include <cstddef>
#include <cstdint>

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

struct QUARANTINE_GLOBALS;

inline constexpr std::size_t kMaxQuarantineVolumes = 1024;
inline constexpr std::size_t kMaxQuarantineVolumeNameBytes = 256 * 1024;  // UTF-16

struct QUARANTINE_VOLUME {
  LIST_ENTRY Links;
  UNICODE_STRING Name;  // the event's VolumeMountPoint: the device the volume is mounted from
  std::uint8_t NotWritable;
  std::uint8_t Removable;
  std::uint8_t Network;
  std::uint8_t Ejectable;
};

// What a mount event says about a volume; a null field is absent from the event.
struct QUARANTINE_VOLUME_FIELDS {
  const UNICODE_STRING* MountPoint;
  const std::uint8_t* MediaWritable;
  const std::uint8_t* IsNetwork;
  const std::uint8_t* MediaRemovable;
  const std::uint8_t* MediaEjectable;
};

// A mounted volume: a new record (not writable when the event lacks VolumeMediaWritable or says 0; the
// other flags the event's values, 1 when absent), or the known record's flags ORed with what the event
// carries (a present field never clears a flag). STATUS_QV_VOLUME_NAME_MISSING without a mount point;
// STATUS_INSUFFICIENT_RESOURCES and nothing added without memory or room (see above);
// STATUS_INVALID_HANDLE when the store does not run.
NTSTATUS SaveVolumeData(const QUARANTINE_VOLUME_FIELDS& fields);
// An unmounted volume: removes the first record of that name. Success also when none matched.
NTSTATUS ReleaseVolumeData(const UNICODE_STRING* mountPoint);

// Decides whether the open file may be quarantined; sets the detail code. Called before the store lock
// is taken (the file's file system may stall); takes the volume-list lock shared. The file system's
// device must equal a record's name exactly.
NTSTATUS FileSafeForQuarantine(QUARANTINE_GLOBALS* globals, int descriptor, std::uint16_t* detail);

// Frees every volume record (the store's stop).
void FreeQuarantineVolumes(QUARANTINE_GLOBALS* globals);

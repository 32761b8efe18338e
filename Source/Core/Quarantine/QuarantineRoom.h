#pragma once
// Whether the quarantine folder takes the copy of a file, decided before a byte of it is written. A
// user's sparse file costs its owner no space, and its copy, written by root, costs the disk its whole
// size and may take the blocks kept for root: the size of a copy is bounded, and a copy must fit in the
// space the file system still gives to users, with a reserve to spare.

#include <cstdint>

#include "NtCompat/Status.h"

// The largest file the store copies: the largest the large-file upload sends (its size is 32 bits), so
// no copy is made that the cloud could never fetch.
inline constexpr std::uint64_t kQuarantineLargestFile = 0xFFFFFFFF;
// What a copy leaves free of the space users may still take: room for the records written after it and
// for everything else that writes there.
inline constexpr std::uint64_t kQuarantineSpaceReserve = 64u << 20;

// STATUS_SUCCESS when the data file of a file of `size` bytes may be written in `folder` (the quarantine
// folder): STATUS_QV_FILE_TOO_LARGE above kQuarantineLargestFile; STATUS_QV_DISK_FULL when the data file
// and kQuarantineSpaceReserve do not fit in the space left to users there (root's reserved blocks are
// never counted). A refusal, or a file system that cannot be asked, gives detail 0x100B (no data file
// was made).
NTSTATUS QuarantineRoomFor(int folder, std::uint64_t size, std::uint16_t* detail);

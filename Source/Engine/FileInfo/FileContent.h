#pragma once
// What the file information actor reads of an open file: its attributes through the descriptor and its
// first bytes (the digest of the whole file is the core's, Files::DigestWholeFile). Reads retry when a
// signal interrupts them and go on until the end of the file, so a short read never passes for the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NtCompat/Status.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Files/WholeFileDigest.h"

namespace Actors::FileInfo {

// Attributes of the open file, from statx on its descriptor. Flags are 0 (Linux has no file flags);
// the birth time is 0 when the file system does not record it.
struct FileAttributes {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t flags = 0;
  std::uint32_t mode = 0;
  std::int64_t accessTime = 0;
  std::int64_t modifyTime = 0;
  std::int64_t changeTime = 0;
  std::int64_t birthTime = 0;
  // Size and times to the nanosecond, as the whole-file digest records the state it read.
  Files::FileState state;
};

// Opens the regular file `path` for reading through the path walker: a link is followed only in a
// folder that nobody but root can change and never at the name itself, and the entry is checked to be a
// regular file before it is opened (a FIFO or a device is never opened). STATUS_OBJECT_NAME_NOT_FOUND
// (missing, or a path through a file), STATUS_ACCESS_DENIED, STATUS_NOT_SUPPORTED (a folder, FIFO, device
// or socket), or STATUS_UNSUCCESSFUL (a refused link and any other failure: as a file that cannot be read).
// A file another process holds a write lease on is not waited for: STATUS_UNSUCCESSFUL at once, and with
// `leased` its checked entry is handed there, for Files::LeaseWaits to open once the lease is gone.
NTSTATUS OpenForReading(const std::string& path, PathWalk::Fd* file, PathWalk::Fd* leased = nullptr);

// The status OpenForReading gives for an open that failed with the errno `error`.
NTSTATUS StatusOfFailedOpen(int error);

// STATUS_OBJECT_NAME_NOT_FOUND when the descriptor cannot be examined.
NTSTATUS ReadAttributes(int descriptor, FileAttributes* attributes);

// Up to `limit` bytes from offset 0 (fewer only at the end of the file).
NTSTATUS ReadHead(int descriptor, std::size_t limit, std::vector<std::uint8_t>* head);

// True for a head that starts with "#!".
bool IsScript(const std::uint8_t* head, std::size_t length);
// True for a Mach-O executable (file type 2 at offset 12) or a universal file, judged from at least
// 28 bytes; false for anything shorter.
bool IsExecutableBinary(const std::uint8_t* head, std::size_t length);

}  // namespace Actors::FileInfo

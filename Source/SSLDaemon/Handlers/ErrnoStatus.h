#pragma once
// How the file handlers turn a failed system call's errno into the status the kernel is answered with.
// Each call has its own table; anything a table does not name becomes 0xC0000001.

#include "NtCompat/Status.h"

namespace QvdErrno {

// A failed existence check (stat, following links): ENOENT, EACCES.
NTSTATUS StatStatus(int error);
// A failed unlink: EPERM, EACCES, EISDIR (Linux refuses to unlink a directory with EISDIR where other
// systems give EPERM; both mean the same refusal), EBUSY.
NTSTATUS UnlinkStatus(int error);
// A failed rename: EPERM, EACCES, ENOENT, ENOTDIR, EBUSY.
NTSTATUS RenameStatus(int error);
// A failed mkdir (EEXIST is no failure and never reaches here): ENOENT, EACCES.
NTSTATUS MkdirStatus(int error);

}  // namespace QvdErrno

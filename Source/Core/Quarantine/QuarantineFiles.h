#pragma once
// File helpers of the quarantine store (internal): descriptors that close themselves, UTF-8 paths,
// and files replaced through a temporary file beside them (exclusive create, no symbolic link
// followed, flushed, then renamed over the target), so a good file is never truncated in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <string>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"
#include "Source/Core/Files/PathWalk.h"

namespace QuarantineFiles {

using Fd = PathWalk::Fd;

// The UTF-8 text of a counted UTF-16 string; STATUS_INVALID_PARAMETER for a NUL inside it.
NTSTATUS Utf8(const UNICODE_STRING* text, std::string* out);
// Splits an absolute path at its last "/": the folder (with its "/") and the name.
bool SplitPath(const std::string& path, std::string* folder, std::string* name);
// Opens a folder for *at calls; the last component must not be a symbolic link.
int OpenFolder(const std::string& folder);
// Opens the absolute folder of a user's file for *at calls, walked by PathWalk::OpenFolder: a link is
// followed only in a folder nobody but root can change, so an ancestor the user swapped for a link never
// leads into another tree (ELOOP). Opened for reading, so that it can be flushed after a rename into it.
int OpenUserFolder(const std::string& folder);
// `name` in `folder` opened for reading only when it is a regular file (PathWalk::OpenRegularFileAt: the
// entry is looked at before it is opened, so a FIFO or a device is never opened and a link never
// followed); else -1 with errno: ELOOP for a link, EISDIR for a folder, EINVAL for any other kind of file.
// A file another process holds a write lease on is answered at once (EWOULDBLOCK), its checked entry
// handed to `leased` when given, for OpenLeasedFile or Files::LeaseWaits.
int OpenRegularFile(int folder, const std::string& name, Fd* leased = nullptr);
// The leased file `entry` (from OpenRegularFile) opened for reading, waiting on the calling thread until
// its holder gives the lease back or the kernel takes it away, within Files::LeaseBreakBound() of its
// own wait, after its turn behind the opens of its owner queued ahead of it (LeaseWaits::kEachWait: n
// ahead, n / 2 + 1 such bounds); else -1 with errno (EWOULDBLOCK when its owner's lease queue is full,
// ETIMEDOUT when a bound passed). For a caller that may wait that long: never one that others wait for.
int OpenLeasedFile(Fd entry);
// For a path where the copied file (`copied`) is not found without a user's link: `path` (relative to
// `folder`, as for fstatat), every link on it followed only to look, may still lead to it through a link
// its user can change. Then it still opens at its path and is not gone; nothing is removed through the
// link: a failure to remove (STATUS_UNSUCCESSFUL), retried and reported. Gone
// (STATUS_OBJECT_NAME_NOT_FOUND) when the path leads to another file or none. The caller holds the store
// lock and the link may lead into a file system that stopped answering (a network share, FUSE): the path
// is followed on the file system it starts on (the copied file's, a local one) as usual, and beyond it
// only through what the kernel holds in its caches, looked at without asking a file system; a path that
// cannot be followed so does not show the file gone (STATUS_UNSUCCESSFUL).
NTSTATUS GoneUnlessReached(int folder, const char* path, const struct stat& copied);
// True when a file changed between two looks at it (size, modification or change time): bytes written
// meanwhile are in no copy.
bool Changed(const struct stat& before, const struct stat& after);
// Removes `name` from `folder` only while it names the file `copied` describes, unchanged since (same
// device and inode, size, modification and change time, and the bytes whose SHA-256 `digest` is). A
// user who can write in `folder` may put another file at the name at any moment: the name is first
// moved into a new folder of this process's own inside `folder`, where nobody else can rename anything,
// and the file is looked at there; one that is not the copied file, or cannot be removed, is moved back
// (under a new name of its own beside it when the name was taken meanwhile), never deleted. The file's
// owner may write to it and set its times back: it is held under a read lease from before the last
// look until it is gone, and one open for writing, or that somebody asks to write meanwhile, stays;
// its bytes are hashed again once it is aside (under the lease, where one can be had). STATUS_SUCCESS;
// STATUS_OBJECT_NAME_NOT_FOUND when the name is gone or leads to another file (never for a failure of the
// private folder's own steps, which the user may have renamed or removed, nor for a link at the name that
// leads to the copied file: GoneUnlessReached); STATUS_QV_SHARING_VIOLATION
// when the file changed since or is open for writing (it stays); else the failing call's status.
NTSTATUS RemoveSameFile(int folder, const std::string& name, const struct stat& copied, const std::uint8_t* digest);
// Empties and removes the private folders that a removal killed midway left in `folder`: the file one
// holds (the copied one, or one put at the name since) is moved beside it under a new name of its own,
// never deleted. Only folders of this process's user that nobody else can enter are touched.
void PutBackLeftAside(int folder);
// The status for an errno of a failed open, link, rename or unlink.
NTSTATUS StatusOf(int error);

// Writes `name` in `folder` through a new temporary file: `write(fd, &detail)` fills it; it is flushed
// and renamed over `name`. On any failure the temporary file is removed and `name` is left as it was.
template <typename Writer>
NTSTATUS ReplaceFile(int folder, const std::string& name, mode_t mode, Writer&& write, std::uint16_t* detail);

// Creates a new temporary file in `folder` (exclusive, no link followed); its name in `temporary`. The
// name is short, random (nobody can create it first) and owes nothing to the target's, so it fits
// however long the target's name is.
int CreateTemporary(int folder, mode_t mode, std::string* temporary);
// Flushes `fd` and renames `temporary` over `name`; removes `temporary` on failure.
NTSTATUS CommitTemporary(int folder, int fd, const std::string& temporary, const std::string& name);

// Creates a new file in a user's `folder` that has no name until CommitNewFile gives it one, so a kill
// leaves nothing behind and nobody can create or open it first. Where the file system has no unnamed
// files, a temporary file as CreateTemporary makes (its name in `temporary`, else `temporary` empty).
int CreateUnnamed(int folder, mode_t mode, std::string* temporary);
// Flushes `fd` (from CreateUnnamed) and gives it `name` in `folder` only while that name is free: a
// file there is never replaced (STATUS_QV_OBJECT_NAME_COLLISION). Removes a named temporary on failure.
NTSTATUS CommitNewFile(int folder, int fd, const std::string& temporary, const std::string& name);

template <typename Writer>
NTSTATUS ReplaceFile(int folder, const std::string& name, mode_t mode, Writer&& write, std::uint16_t* detail) {
  std::string temporary;
  Fd fd(CreateTemporary(folder, mode, &temporary));
  if (!fd) return StatusOf(errno);
  NTSTATUS status = write(fd.get(), detail);
  if (!NT_SUCCESS(status)) {
    unlinkat(folder, temporary.c_str(), 0);
    return status;
  }
  return CommitTemporary(folder, fd.get(), temporary, name);
}

}  // namespace QuarantineFiles

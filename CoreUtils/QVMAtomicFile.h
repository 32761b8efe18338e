#pragma once
// Whole-file reads and atomic whole-file replacement: the new content goes to a temporary file in
// the same directory, is flushed to disk and renamed over the old file, so a reader sees either the
// old or the new file and never a torn one.
//
// The temporary has one fixed name, "<file>.tmp", and a writer holds an exclusive advisory lock on it
// from opening it until after the rename, so writers in this process and in others take turns, and a
// writer that was killed leaves at most that one file, which the next writer takes over. A temporary
// is open to its owner only (mode 0600 or less) until it is renamed into place, so no one else can hold
// its lock; anything else found at that name (a second name of another file, a symbolic link, a FIFO,
// a file someone else owns or may open) is unlinked, never written through nor waited for. A writer
// waits for another's lock at most kQVMLockWait, then fails with EWOULDBLOCK.

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <vector>

// Reads the whole of a regular file (`flags` added to the open, O_NOFOLLOW for one); the errno value on
// failure (EISDIR for a directory, EINVAL for any other object that is no regular file, such as a FIFO
// or a device, which is never waited on).
std::expected<std::vector<unsigned char>, int> QVMReadWholeFile(const std::string& path, int flags = 0);

// Opens a regular file to read (O_CLOEXEC and `flags` added); anything else, a FIFO above all, which
// would wait for a writer for ever, is refused at once: -1 with errno EINVAL. The descriptor blocks as
// usual once open.
int QVMOpenRegularFile(const std::string& path, int flags = 0);

// Replaces `path` with `bytes` (mode 0644 once in place); the errno value on failure, the old file
// unchanged.
std::expected<void, int> QVMWriteFileAtomically(const std::string& path, std::span<const unsigned char> bytes);

// The fixed temporary of `path`.
std::string QVMTemporaryPathOf(const std::string& path);

// Opens `temporary` for writing, created with the owner's part of `mode` when missing, and empties it,
// holding an exclusive advisory lock on it that closing the descriptor releases. The caller renames it
// into place (or removes it) before closing, and gives it any wider mode or other owner only after the
// rename. The descriptor, or the errno value.
std::expected<int, int> QVMOpenLockedTemporary(const std::string& temporary, mode_t mode);

// Flushes the directory that holds `path`, so a rename into it survives a power loss. 0 or the errno value.
int QVMSyncDirectoryOf(const std::string& path);

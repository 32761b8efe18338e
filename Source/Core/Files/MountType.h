#pragma once
// The type of the file system that holds a file, told without asking that file system anything: a
// stalled one (a network share whose server stopped, a FUSE server that holds its requests) cannot hold
// the caller.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace Files {

// The type the kernel's mount table (/proc/thread-self/mountinfo) gives the mount that holds the open
// file `file` ("ext4", "proc", "fuse.sshfs"), found by the mount id statx gives without asking the file
// system; the table is read only through procfs, and at most a few MiB of it. EAGAIN when the type cannot
// be told so (no mount id, a table too long, a mount no longer in it), else the errno.
std::expected<std::string, int> CachedMountType(int file);

// The type on the line of mount `id` among the lines of `text` (a part of the mount table, each line
// whole): false when no line is that mount's, or its line is not one of the table's.
bool TypeOnMountLine(std::string_view text, std::uint64_t id, std::string* type);

// Whether a mount of `type` (as CachedMountType gives it) keeps its files on a local disk or in the
// kernel's memory, so that nothing it does waits on a server. An overlay counts: its layers are folders
// root chose, on a local disk in practice (container images).
bool NeverStalls(std::string_view type);

}  // namespace Files

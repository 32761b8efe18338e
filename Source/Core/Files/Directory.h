#pragma once
// Directories: enumeration by handle, creation of a directory or of a path's parent, and renaming.

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

using QV_DIRECTORY_HANDLE = void*;

// A null path: STATUS_INVALID_PARAMETER_1; a directory that cannot be opened: STATUS_INVALID_HANDLE.
NTSTATUS QvOpenDirectory(const UNICODE_STRING* path, QV_DIRECTORY_HANDLE* handle);
// The next entry's name as a new one-block string (freed with FreePool), skipping "." and "..";
// STATUS_NO_MORE_ENTRIES at the end. A name that is not valid UTF-8 gives STATUS_OBJECT_NAME_INVALID
// for that entry; the next call goes on with the following one.
NTSTATUS QvReadNextDirectoryEntry(QV_DIRECTORY_HANDLE handle, UNICODE_STRING** name);
NTSTATUS QvCloseDirectory(QV_DIRECTORY_HANDLE handle);

namespace Utils {

// Renames `source` to `target`. Without `replace` an existing target is never overwritten: the rename
// fails with STATUS_UNSUCCESSFUL and leaves both files as they were (checked by the system in the same
// step as the rename, not before it).
NTSTATUS RenameFile(const UNICODE_STRING* source, const UNICODE_STRING* target, bool replace);
// Without `parent`: creates `path` itself; with it: the directory that holds the last component. Mode
// 0700; an existing directory is success, an existing file in its place is not.
NTSTATUS CreateDirectoryPath(const UNICODE_STRING* path, bool parent);

}  // namespace Utils

#pragma once
// Paths under the daemon's base directory "/Library/QV/" (placed under the system root), and the
// canonical path of a file.

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <string>

// The base directory as the system sees it, with its trailing slash.
std::string QvBaseDirectory();

// New one-block string (freed with FreePool): base directory + subdirectory (a "/" added when it does
// not end with one) + name, NUL-terminated. Either part may be null or empty. Null when the result
// would exceed 0xFFFD bytes, without memory, or when a part holds a ".." component (a name taken from
// an event must not lead out of the base directory).
UNICODE_STRING* GetQvAbsolutePath(const UNICODE_STRING* subdirectory, const UNICODE_STRING* name);
UNICODE_STRING* GetQvAbsolutePathForQvOpenFile(const UNICODE_STRING* subdirectory, const UNICODE_STRING* name);

// The canonical path of the file `path` names, reached as PathWalk::OpenEntry reaches it (a link only
// in a folder nobody but root can change) and never opened; the result (freed with
// FreeQvNormalizedPath) has its own header and buffer. A file not reached (missing, behind a user's
// link, or named where the kernel holds no lookup in its caches, so its file system would have to be
// asked and might never answer) or a failed query: STATUS_UNSUCCESSFUL.
NTSTATUS GetQvNormalizedPath(const UNICODE_STRING* path, UNICODE_STRING** normalized);
bool IsQvNormalizedPath(const UNICODE_STRING* path);
void FreeQvNormalizedPath(UNICODE_STRING* path);

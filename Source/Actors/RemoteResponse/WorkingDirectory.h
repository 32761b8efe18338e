#pragma once
// The directory a remote-response command starts in, opened once. The cloud names it, and it often
// lies in a folder a local user owns: a link put there could send the root-run command into any
// folder of the system. So the path is resolved one component at a time, and a symbolic link is
// followed only where it lies in a folder that nobody but root can change (a system's own link such
// as /var -> /private/var); a link in a folder another user can write is refused.

#include <expected>
#include <string>

namespace WorkingDirectory {

// An O_PATH descriptor of the directory `path` (relative: from the current directory) that the caller
// closes, or the errno: ELOOP for a refused link or too many links, ENOENT, ENOTDIR, EACCES...
std::expected<int, int> Open(const std::string& path);

}  // namespace WorkingDirectory

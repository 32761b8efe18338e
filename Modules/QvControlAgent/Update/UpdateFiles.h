#pragma once
// The file operations of an update on logical paths (placed under the root prefix here). Failures are
// POSIX-domain SystemErrors naming the path.

#include <cstdint>
#include <string>
#include <vector>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent::UpdateFiles {

bool exists(const std::string& path);
// The item at `source` takes the place of `target` in one rename(2); `source` is gone afterwards.
Result<void> replace(const std::string& target, const std::string& source);
// Copies `source` to a temporary name beside `destination` and renames it into place, so a stale or
// half-written destination never stands in the way and never stays half-written, and sweeps what a
// copy killed part-way left there. The copy is mode 0644 at most and never readable by more than the
// source.
Result<void> copyReplacing(const std::string& source, const std::string& destination);
// Copy, read, the regular-file check and write never follow a symbolic link at `path` (ELOOP; write
// replaces the link itself): the update's files lie in the install directory, where the scripts
// module's archive may have brought links to files outside it or to root-only files. Only a regular
// file with one name is read or copied; anything else is refused at once (EINVAL; EMLINK for a second
// name), without being opened. Write puts a whole new file in place in one rename, so a full disk
// leaves the old one whole.
Result<std::vector<std::uint8_t>> read(const std::string& path);
// Refuses at once (EINVAL) anything at `path` that is not a regular file: a program handed a FIFO to
// read would wait for a writer for ever.
Result<void> checkRegular(const std::string& path);
// Removes every symbolic link in the folder at `folder` and in its subfolders, at any depth (a tree
// deeper than any update brings is refused: ELOOP). tar writes a member through a link to a folder
// that is already in place, so a link one scripts module left would let the next write outside the
// install directory.
Result<void> removeLinks(const std::string& folder);
Result<void> write(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace QvControlAgent::UpdateFiles

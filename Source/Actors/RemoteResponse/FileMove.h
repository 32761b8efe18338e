#pragma once
// Moves a file as rename(2) does, also onto another file system: there the file is copied into the
// target's directory under a temporary name, flushed to disk, renamed into place, and only then is the
// source removed. Either the target is the whole file or it is left as it was.

#include <expected>
#include <string>

namespace FileMove {

// Moves the regular file `source` to `target` (replacing what is there). The errno value otherwise;
// after a failure the source is where it was and no temporary file remains.
std::expected<void, int> Move(const std::string& source, const std::string& target);

}  // namespace FileMove

#pragma once
// Moves a file as rename(2) does, also onto another file system, between folders held open: the source
// is a regular file opened in its folder, and every step that names the source or the target is made
// relative to its folder's descriptor, so a folder swapped for a link meanwhile changes nothing. On
// another file system the file is copied into the folder under a temporary name, flushed to disk,
// renamed into place, and only then is the source removed. Either the target is the whole file or it is
// left as it was.

#include <expected>
#include <string>

#include "Source/Core/Files/PathWalk.h"

namespace FileMove {

// The folder at `path` opened for moving files into it, reached as PathWalk reaches a folder (a user's
// link on the way gives ELOOP); a `path` whose last component is a link is refused with ELOOP as well,
// whoever made the link. The descriptor or the errno value.
std::expected<PathWalk::Fd, int> OpenFolder(const std::string& path);

// A file to be moved: the folder that holds it, opened, and its name there.
struct Source {
  PathWalk::Fd folder;
  std::string name;
};

// The file at `relative` (names separated by '/', none of them "." or "..") below the open folder `top`,
// reached through no link at all, and found to be a regular file: a link or any other non-folder on the
// way gives ENOTDIR; at the last component a link gives ELOOP, a folder EISDIR, any other kind of file
// EINVAL. Nothing is opened but folders.
std::expected<Source, int> FindSourceBelow(int top, const std::string& relative);

// Moves the regular file `source` to `name` in the open folder `folder`. An entry of that name is
// replaced only when `replace` is set; otherwise the move fails with EEXIST and nothing is replaced. The
// descriptor of the moved file, so that the caller acts on that file and not on whatever the name may
// lead to by then; the errno value otherwise, after which the source is where it was and no temporary
// file remains.
std::expected<PathWalk::Fd, int> Move(const Source& source, int folder, const std::string& name, bool replace);

}  // namespace FileMove

#pragma once
// The install root as an open folder. Every path a kernel request names is walked from it one component
// at a time (PathWalk::OpenUnder): a link is followed only where it lies in a folder that nobody but
// root can change, and then as if the root were "/", so neither the path's text nor a link leads
// outside the root; a link in a folder a user can change, at any level, is refused with ELOOP.

#include <expected>
#include <string>
#include <string_view>

#include "Source/Core/Files/PathWalk.h"

namespace QvdKernelPath {

// A resolved kernel path (see Resolve) split into the folder that holds its last part and that part.
// The part keeps a trailing slash (the path names a directory); the root itself is the part ".".
struct LastPart {
  std::string folder;
  std::string name;
};
LastPart SplitLast(std::string_view resolved);

class RootFolder {
 public:
  // Opens the root; on failure every walk answers its errno.
  RootFolder();

  // What `resolved` names under the root, or what `path` names from `folder` (a folder reached under
  // it): an O_PATH descriptor, or the errno of the walk.
  std::expected<PathWalk::Fd, int> Open(std::string_view resolved) const;
  std::expected<PathWalk::Fd, int> OpenFrom(int folder, std::string_view path) const;

 private:
  PathWalk::Fd fd_;
  int error_ = 0;
};

}  // namespace QvdKernelPath

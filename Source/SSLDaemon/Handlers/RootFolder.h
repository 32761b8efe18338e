#pragma once
// The install root as an open folder. Every folder a kernel request names is reached from it with the
// kernel's in-root resolution: "..", absolute links and links that climb are all taken relative to the
// root, so neither the path's text nor a link placed under the root leads outside it.

#include <string>
#include <string_view>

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
  // Opens the root; on failure `Error()` holds the errno.
  RootFolder();
  ~RootFolder();
  RootFolder(const RootFolder&) = delete;
  RootFolder& operator=(const RootFolder&) = delete;

  int Error() const { return error_; }
  // Opens `resolved` under the root with `flags` (O_CLOEXEC added), following links only within the
  // root; the descriptor, or -errno.
  int Open(std::string_view resolved, int flags) const;

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A descriptor closed when it goes out of scope; negative values hold nothing.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace QvdKernelPath

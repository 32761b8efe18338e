#pragma once
// Moves a file as rename(2) does, also onto another file system, into a folder held open: every step
// that names the target is made relative to that folder's descriptor, so a folder swapped for a link
// meanwhile changes nothing. On another file system the file is copied into the folder under a
// temporary name, flushed to disk, renamed into place, and only then is the source removed. Either the
// target is the whole file or it is left as it was.

#include <unistd.h>

#include <expected>
#include <string>
#include <utility>

namespace FileMove {

// Closes the descriptor it holds unless it was released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The folder at `path` opened for moving files into it; a `path` whose last component is a link is
// refused (ELOOP). The descriptor (the caller's to close) or the errno value.
std::expected<int, int> OpenFolder(const std::string& path);

// Moves the regular file `source` to `name` in the open folder `folder`. An entry of that name is
// replaced only when `replace` is set; otherwise the move fails with EEXIST and nothing is replaced.
// The open descriptor of the moved file (the caller's to close), so that the caller acts on that file
// and not on whatever the name may lead to by then; the errno value otherwise, after which the source
// is where it was and no temporary file remains.
std::expected<int, int> Move(const std::string& source, int folder, const std::string& name, bool replace);

}  // namespace FileMove

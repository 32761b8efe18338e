#pragma once
// Tells whether a file was opened: inotify reports a real open of it (the one that runs a device's
// driver or releases a FIFO's writer), and not a look at it through an O_PATH descriptor.

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace TestSupport {

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watching_ = inotify_ >= 0 && ::inotify_add_watch(inotify_, path.c_str(), IN_OPEN) >= 0;
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() {
    if (inotify_ >= 0) ::close(inotify_);
  }

  bool Watching() const { return watching_; }
  // Whether an open was reported since the watch began or since the last call.
  bool Opened() {
    alignas(inotify_event) char events[4096];
    bool opened = false;
    while (::read(inotify_, events, sizeof events) > 0) opened = true;
    return opened;
  }

 private:
  int inotify_ = -1;
  bool watching_ = false;
};

}  // namespace TestSupport

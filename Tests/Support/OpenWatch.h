#pragma once
// Tells whether a file was opened: inotify reports a real open of it (the one that runs a device's
// driver or releases a FIFO's writer), and not a look at it through an O_PATH descriptor.

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace TestSupport {

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watching_ = inotify_ >= 0 && ::inotify_add_watch(inotify_, path.c_str(), IN_OPEN | IN_CLOSE) >= 0;
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() {
    if (inotify_ >= 0) ::close(inotify_);
  }

  bool Watching() const { return watching_; }
  // How many opens were reported since the watch began or since the last call (the closes watched too
  // keep inotify from merging one open with the next).
  int Opens() {
    alignas(inotify_event) char events[4096];
    int opens = 0;
    for (ssize_t n; (n = ::read(inotify_, events, sizeof events)) > 0;) {
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        opens += (event->mask & IN_OPEN) != 0;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }
  bool Opened() { return Opens() > 0; }

 private:
  int inotify_ = -1;
  bool watching_ = false;
};

}  // namespace TestSupport

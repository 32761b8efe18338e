#pragma once
// A file system whose server never answers, as a network file system whose server stopped or a user's
// FUSE server that holds every request: mounted on a folder, it leaves each lookup of a name in it
// waiting. Dropping the server (Release, or the end of the object) makes every call still waiting
// fail at once (ENOTCONN), so a test that finds a call held past the hang bound can report it instead
// of hanging. Needs root. Make it after the folder that holds it, so it is unmounted first.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "Tests/Support/HangBound.h"

namespace TestSupport {

class StalledMount {
 public:
  // `folder` exists. The server is never read: the kernel's first request, the one that starts the
  // connection, stays unanswered, and every later request waits behind it.
  explicit StalledMount(std::string folder) : folder_(std::move(folder)) {
    server_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (server_ < 0) return;
    char options[96];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", server_);
    mounted_ = ::mount("stalled", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options) == 0;
  }
  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;
  ~StalledMount() {
    Release();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  bool Mounted() const { return mounted_; }
  // A name on the mount: any lookup of it waits until the server is dropped.
  std::string operator/(const std::string& name) const { return folder_ + "/" + name; }

  void Release() {
    if (server_ >= 0) ::close(server_);
    server_ = -1;
  }

  // True when `done` was ready within the hang bound; past it the server is dropped, so `done` is ready
  // on return either way.
  template <class T>
  bool ReadyWithoutWaiting(std::future<T>& done) {
    const bool inTime = done.wait_for(kHangBound) == std::future_status::ready;
    Release();
    done.wait();
    return inTime;
  }

 private:
  std::string folder_;
  int server_ = -1;
  bool mounted_ = false;
};

}  // namespace TestSupport

#pragma once
// A service socket whose owner never accepts (a stalled or stopped daemon), its queue of pending
// connections full: a blocking connect to it waits for an accept that never comes.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Xpc/Xpc.h"

class StalledService {
 public:
  // Under the current root prefix.
  explicit StalledService(std::string_view serviceName) {
    const std::string path = Platform::Xpc::ServiceSocketPath(serviceName);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listening_ < 0 || path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, 0) != 0) {
      return;
    }
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        full_ = errno == EAGAIN;
        ::close(fd);
        return;
      }
      pending_.push_back(fd);
    }
  }
  ~StalledService() {
    Close();
    for (const int fd : pending_) ::close(fd);
  }
  StalledService(const StalledService&) = delete;
  StalledService& operator=(const StalledService&) = delete;

  // True once the pending queue is full.
  bool Full() const { return full_; }
  // Closes the listening socket, which wakes a connect still blocked on it.
  void Close() {
    if (listening_ >= 0) ::close(listening_);
    listening_ = -1;
  }

 private:
  int listening_ = -1;
  bool full_ = false;
  std::vector<int> pending_;
};

#pragma once

// Sends one datagram from a fresh user-space netlink port of `protocol` to the port `toPort`, as a
// stranger would put it in a reader's way. Sending between user-space ports takes CAP_NET_ADMIN for
// most protocols: `Sent::refused` tells a test to skip rather than fail.

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace Testing {

struct Sent {
  bool ok = false;
  bool refused = false;  // not permitted here
  std::string error;
};

inline Sent SendFromAnotherNetlinkPort(int protocol, std::uint32_t toPort, std::span<const std::uint8_t> datagram) {
  const int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (sender < 0) return {false, false, std::strerror(errno)};
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = toPort;
  const ssize_t sent = ::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = errno;
  ::close(sender);
  if (sent == static_cast<ssize_t>(datagram.size())) return {true, false, {}};
  if (sent < 0) return {false, error == EPERM || error == EACCES, std::strerror(error)};
  return {false, false, "short send"};
}

}  // namespace Testing

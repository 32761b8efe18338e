#include "Platform/KernelClient/Wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace Platform::KernelClient::Wire {

std::optional<Request> ParseRequest(std::span<const std::uint8_t> datagram) {
  Request request{};
  if (datagram.size() < sizeof(RequestHeader)) return std::nullopt;
  std::memcpy(&request.header, datagram.data(), sizeof(RequestHeader));
  const RequestHeader& h = request.header;
  if (h.scalarInCount > kMaxScalars || h.scalarOutCapacity > kMaxScalars) return std::nullopt;
  if (h.structInSize > kMaxStructSize || h.structOutCapacity > kMaxStructSize) return std::nullopt;
  const std::size_t scalarBytes = std::size_t{h.scalarInCount} * 8;
  if (datagram.size() != sizeof(RequestHeader) + scalarBytes + h.structInSize) return std::nullopt;
  request.scalars = datagram.subspan(sizeof(RequestHeader), scalarBytes);
  request.structIn = datagram.subspan(sizeof(RequestHeader) + scalarBytes, h.structInSize);
  return request;
}

std::optional<Reply> ParseReply(std::span<const std::uint8_t> datagram) {
  Reply reply{};
  if (datagram.size() < sizeof(ReplyHeader)) return std::nullopt;
  std::memcpy(&reply.header, datagram.data(), sizeof(ReplyHeader));
  const ReplyHeader& h = reply.header;
  if (h.scalarOutCount > kMaxScalars || h.structOutSize > kMaxStructSize) return std::nullopt;
  const std::size_t scalarBytes = std::size_t{h.scalarOutCount} * 8;
  if (datagram.size() != sizeof(ReplyHeader) + scalarBytes + h.structOutSize) return std::nullopt;
  reply.scalars = datagram.subspan(sizeof(ReplyHeader), scalarBytes);
  reply.structOut = datagram.subspan(sizeof(ReplyHeader) + scalarBytes, h.structOutSize);
  return reply;
}

int SendDatagram(int socket, std::span<const std::uint8_t> bytes, int fd) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent) == bytes.size() ? 0 : EMSGSIZE;
    if (errno != EINTR) return errno;
  }
}

namespace {

// A read of 0 bytes is either an empty message or the end of the peer: only a socket whose peer has
// shut down shows the hang-up.
bool PeerHungUp(int socket) {
  pollfd p{socket, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace

int ReceiveDatagram(int socket, std::span<std::uint8_t> buffer, std::size_t* length, int* fd, int timeoutMs) {
  if (fd != nullptr) *fd = -1;
  *length = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    pollfd p{socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) return ETIMEDOUT;
    break;
  }
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &msg, MSG_TRUNC | MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
  // Take every descriptor that came, keep the first, close the rest so none leaks.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      if (fd != nullptr && *fd < 0) {
        *fd = received;
      } else {
        ::close(received);
      }
    }
  }
  if (got == 0 && (fd == nullptr || *fd < 0) && PeerHungUp(socket)) return -1;
  *length = static_cast<std::size_t>(got);
  return 0;
}

}  // namespace Platform::KernelClient::Wire

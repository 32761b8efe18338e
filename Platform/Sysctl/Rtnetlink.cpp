#include "Platform/Sysctl/Rtnetlink.h"

// glibc's interface header before the kernel's, which it then keeps from redefining its names.
#include <net/if.h>

#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace Platform::Sysctl::Rtnetlink {
namespace {

// Reads a T from `bytes` at `offset` when it fits.
template <class T>
bool ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset, T* out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

constexpr int kMaxErrno = 4095;  // the kernel's errno values are below 4096

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Calls `visit(type, payload)` for each attribute in `bytes`; stops at the first that does not fit.
template <class Visit>
void ForEachAttribute(std::span<const std::uint8_t> bytes, Visit&& visit) {
  std::size_t offset = 0;
  rtattr attribute{};
  while (ReadAt(bytes, offset, &attribute)) {
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bytes.size() - offset) return;
    visit(static_cast<std::uint16_t>(attribute.rta_type & NLA_TYPE_MASK),
          bytes.subspan(offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr)));
    offset += Align4(attribute.rta_len);
  }
}

// Calls `visit(type, body)` for each netlink message of a datagram that answers `answering`, `body`
// being what follows the header; marks the end of a dump and the kernel's error in `replies`. A
// message of another request or port is passed by, whatever its type.
template <class T, class Visit>
void ForEachMessage(std::span<const std::uint8_t> bytes, Answering answering, Replies<T>& replies, Visit&& visit) {
  std::size_t offset = 0;
  nlmsghdr header{};
  while (ReadAt(bytes, offset, &header)) {
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - offset) return;
    const auto body = bytes.subspan(offset + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
    offset += Align4(header.nlmsg_len);
    if (header.nlmsg_seq != answering.sequence || header.nlmsg_pid != answering.portId) {
      ++replies.skipped;
      continue;
    }
    ++replies.answered;
    if (header.nlmsg_type == NLMSG_DONE) {
      replies.done = true;
      return;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      replies.done = true;
      // An errno the kernel could send (a small negative number); any other negative one, which can't
      // be negated safely, still fails the answer.
      if (ReadAt(body, 0, &error) && error.error < 0) replies.error = error.error >= -kMaxErrno ? -error.error : EPROTO;
      return;
    }
    visit(header.nlmsg_type, body);
  }
}

std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> payload) { return {payload.begin(), payload.end()}; }

void ReadCounters(std::span<const std::uint8_t> payload, LinkCounters& counters) {
  rtnl_link_stats64 stats{};
  if (!ReadAt(payload, 0, &stats)) return;
  counters = LinkCounters{stats.rx_packets, stats.tx_packets, stats.rx_bytes,  stats.tx_bytes,   stats.rx_errors,
                          stats.tx_errors,  stats.rx_dropped, stats.multicast, stats.collisions, stats.rx_nohandler};
}

}  // namespace

Replies<Neighbour> ParseNeighbourReplies(std::span<const std::uint8_t> bytes, Answering answering) {
  Replies<Neighbour> replies;
  ForEachMessage(bytes, answering, replies, [&](std::uint16_t type, std::span<const std::uint8_t> body) {
    ndmsg message{};
    if (type != RTM_NEWNEIGH || !ReadAt(body, 0, &message)) return;
    Neighbour neighbour;
    neighbour.family = message.ndm_family;
    neighbour.interfaceIndex = static_cast<std::uint32_t>(message.ndm_ifindex);
    neighbour.state = message.ndm_state;
    neighbour.flags = message.ndm_flags;
    neighbour.type = message.ndm_type;
    ForEachAttribute(body.subspan(Align4(sizeof(ndmsg)) <= body.size() ? Align4(sizeof(ndmsg)) : body.size()),
                     [&](std::uint16_t attribute, std::span<const std::uint8_t> payload) {
                       if (attribute == NDA_DST) neighbour.destination = Bytes(payload);
                       if (attribute == NDA_LLADDR) neighbour.linkAddress = Bytes(payload);
                     });
    replies.entries.push_back(std::move(neighbour));
  });
  return replies;
}

Replies<Link> ParseLinkReplies(std::span<const std::uint8_t> bytes, Answering answering) {
  Replies<Link> replies;
  ForEachMessage(bytes, answering, replies, [&](std::uint16_t type, std::span<const std::uint8_t> body) {
    ifinfomsg message{};
    if (type != RTM_NEWLINK || !ReadAt(body, 0, &message)) return;
    Link link;
    link.index = static_cast<std::uint32_t>(message.ifi_index);
    link.hardwareType = message.ifi_type;
    link.flags = message.ifi_flags;
    bool stats64 = false;
    ForEachAttribute(body.subspan(Align4(sizeof(ifinfomsg)) <= body.size() ? Align4(sizeof(ifinfomsg)) : body.size()),
                     [&](std::uint16_t attribute, std::span<const std::uint8_t> payload) {
                       if (attribute == IFLA_IFNAME) {
                         const auto* text = reinterpret_cast<const char*>(payload.data());
                         link.name.assign(text, ::strnlen(text, payload.size()));
                       } else if (attribute == IFLA_ADDRESS) {
                         link.address = Bytes(payload);
                       } else if (attribute == IFLA_MTU) {
                         ReadAt(payload, 0, &link.mtu);
                       } else if (attribute == IFLA_STATS64) {
                         ReadCounters(payload, link.counters);
                         stats64 = true;
                       } else if (attribute == IFLA_STATS && !stats64) {
                         rtnl_link_stats stats{};
                         if (ReadAt(payload, 0, &stats)) {
                           link.counters =
                               LinkCounters{stats.rx_packets, stats.tx_packets,  stats.rx_bytes,   stats.tx_bytes,
                                            stats.rx_errors,  stats.tx_errors,   stats.rx_dropped, stats.multicast,
                                            stats.collisions, stats.rx_nohandler};
                         }
                       }
                     });
    replies.entries.push_back(std::move(link));
  });
  return replies;
}

// A request of `type` with its family header `message`.
template <class Message>
struct Request {
  nlmsghdr header;
  Message message;
};

template <class Message>
Request<Message> MakeRequest(std::uint16_t type, std::uint16_t flags, const Message& message) {
  Request<Message> request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = flags;
  request.message = message;
  return request;
}

std::expected<RouteSocket, int> RouteSocket::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno);
  // The kernel answers at once; a bound on the wait keeps a caller's thread from ever hanging on it.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Bound before the request, so the port its answers must name is known.
  sockaddr_nl own{};
  own.nl_family = AF_NETLINK;
  socklen_t length = sizeof own;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0 || length != sizeof own) {
    const int error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(error);
  }
  static std::atomic<std::uint32_t> sequence{1};
  return RouteSocket(fd, own.nl_pid, sequence.fetch_add(1 << 16));
}

RouteSocket::RouteSocket(RouteSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), portId_(other.portId_), sequence_(other.sequence_), skipped_(other.skipped_) {}

RouteSocket::~RouteSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// One request and the datagrams of its answer, parsed by `parse`: a dump until its end, a single
// request at its first datagram that answers it.
template <class T, class Request>
std::expected<std::vector<T>, int> RouteSocket::Query(Request request,
                                                      Replies<T> (*parse)(std::span<const std::uint8_t>, Answering)) {
  const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  const Answering answering{sequence_++, portId_};
  request.header.nlmsg_seq = answering.sequence;
  request.header.nlmsg_pid = answering.portId;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(errno);
  }
  std::vector<T> entries;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    sockaddr_nl sender{};
    iovec io{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd_, &header, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    // Only the kernel's own unicast answers; another sender's datagram is dropped whole, unread.
    if (header.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0 ||
        sender.nl_groups != 0) {
      ++skipped_;
      continue;
    }
    if (static_cast<std::size_t>(got) > buffer.size()) return std::unexpected(EMSGSIZE);
    Replies<T> replies = parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)), answering);
    skipped_ += replies.skipped;
    for (T& entry : replies.entries) entries.push_back(std::move(entry));
    if (replies.error != 0) return std::unexpected(replies.error);
    if (replies.done || got == 0 || (!dump && replies.answered > 0)) return entries;
  }
}

std::expected<std::vector<Neighbour>, int> RouteSocket::DumpNeighbours(int linuxFamily) {
  ndmsg message{};
  message.ndm_family = static_cast<std::uint8_t>(linuxFamily);
  auto entries =
      Query<Neighbour>(MakeRequest(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, message), &ParseNeighbourReplies);
  if (!entries) return entries;
  std::erase_if(*entries, [&](const Neighbour& n) { return n.family != linuxFamily; });
  return entries;
}

std::expected<std::vector<Link>, int> RouteSocket::DumpLinks() {
  ifinfomsg message{};
  message.ifi_family = AF_UNSPEC;
  return Query<Link>(MakeRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, message), &ParseLinkReplies);
}

std::expected<std::optional<Link>, int> RouteSocket::GetLink(std::uint32_t index) {
  if (index == 0 || index > 0x7FFFFFFF) return std::optional<Link>();
  ifinfomsg message{};
  message.ifi_family = AF_UNSPEC;
  message.ifi_index = static_cast<int>(index);
  auto links = Query<Link>(MakeRequest(RTM_GETLINK, NLM_F_REQUEST, message), &ParseLinkReplies);
  if (!links) {
    if (links.error() == ENODEV) return std::optional<Link>();
    return std::unexpected(links.error());
  }
  for (Link& link : *links) {
    if (link.index == index) return std::optional<Link>(std::move(link));
  }
  return std::optional<Link>();
}

std::expected<std::vector<Neighbour>, int> DumpNeighbours(int linuxFamily) {
  auto socket = RouteSocket::Open();
  if (!socket) return std::unexpected(socket.error());
  return socket->DumpNeighbours(linuxFamily);
}

std::expected<std::vector<Link>, int> DumpLinks() {
  auto socket = RouteSocket::Open();
  if (!socket) return std::unexpected(socket.error());
  return socket->DumpLinks();
}

std::expected<std::optional<Link>, int> GetLink(std::uint32_t index) {
  auto socket = RouteSocket::Open();
  if (!socket) return std::unexpected(socket.error());
  return socket->GetLink(index);
}

}  // namespace Platform::Sysctl::Rtnetlink

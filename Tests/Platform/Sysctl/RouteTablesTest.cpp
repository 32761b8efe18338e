// The routing dumps: the records the encoders write, the netlink reply parsers on cut and odd bytes
// and on messages of other requests, a datagram of another sender put in a query's way, and the host's
// own interfaces through sysctl.

#include "Platform/Sysctl/RouteTables.h"

#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "Platform/Sysctl/RouteRecords.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Tests/Support/NetlinkPeer.h"

namespace {

namespace Route = Platform::Sysctl::Route;
namespace Rt = Platform::Sysctl::Rtnetlink;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T At(const Bytes& bytes, std::size_t offset) {
  T value{};
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST(RouteTables, NeighbourMessagesHaveTheDocumentedLayout) {
  Rt::Neighbour v4{
      AF_INET, 4, NUD_REACHABLE, NTF_ROUTER, RTN_UNICAST, {192, 168, 1, 1}, {0xAA, 0xBB, 0xCC, 0, 0x11, 0x22}};
  Rt::Neighbour permanent{AF_INET, 5, NUD_PERMANENT, 0, RTN_UNICAST, {10, 0, 0, 1}, {1, 2, 3, 4, 5, 6}};
  Rt::Neighbour incomplete{AF_INET, 5, NUD_INCOMPLETE, 0, RTN_UNICAST, {10, 0, 0, 2}, {}};
  Rt::Neighbour wrongLength{AF_INET6, 5, NUD_REACHABLE, 0, RTN_UNICAST, Bytes(16, 1), {1, 2, 3, 4, 5, 6}};
  const Bytes bytes = Route::EncodeNeighbours({v4, permanent, incomplete, wrongLength}, Route::kAfInet);
  ASSERT_EQ(bytes.size(), 3u * 128);
  EXPECT_EQ(At<std::uint16_t>(bytes, 0), 128);
  EXPECT_EQ(bytes[2], 5);
  EXPECT_EQ(bytes[3], 4);
  EXPECT_EQ(At<std::uint16_t>(bytes, 4), 4);
  EXPECT_EQ(At<std::int32_t>(bytes, 8), Route::kRtfUp | Route::kRtfHost | Route::kRtfLlInfo | Route::kRtfRouter);
  EXPECT_EQ(bytes[92], 16);
  EXPECT_EQ(bytes[93], 2);
  EXPECT_EQ(Bytes(bytes.begin() + 96, bytes.begin() + 100), (Bytes{192, 168, 1, 1}));
  EXPECT_EQ(bytes[108], 20);  // sdl_len
  EXPECT_EQ(bytes[109], 18);  // AF_LINK
  EXPECT_EQ(At<std::uint16_t>(bytes, 110), 4);
  EXPECT_EQ(bytes[112], 6);  // ether
  EXPECT_EQ(bytes[113], 0);  // no name
  EXPECT_EQ(bytes[114], 6);
  EXPECT_EQ(Bytes(bytes.begin() + 116, bytes.begin() + 122), v4.linkAddress);
  EXPECT_EQ(At<std::int32_t>(bytes, 128 + 8) & Route::kRtfStatic, Route::kRtfStatic);
  EXPECT_EQ(bytes[256 + 114], 0) << "an incomplete entry has no link address";

  const Bytes v6 = Route::EncodeNeighbours({wrongLength}, Route::kAfInet6);
  ASSERT_EQ(v6.size(), 140u);
  EXPECT_EQ(v6[93], 30);
  EXPECT_EQ(v6[120], 20);
}

TEST(RouteTables, InterfaceRecordsCarryNameAddressAndLow32BitCounters) {
  Rt::Link link;
  link.index = 7;
  link.hardwareType = 1;  // ARPHRD_ETHER
  link.flags = IFF_UP | IFF_MULTICAST | IFF_RUNNING;
  link.name = "bridge100";
  link.address = {1, 2, 3, 4, 5, 6};
  link.mtu = 1500;
  link.counters.rxPackets = 0x100000005ull;
  link.counters.rxBytes = 77;
  link.counters.multicast = 3;
  link.counters.rxDropped = 9;
  const Bytes bytes = Route::EncodeInterface(link);
  ASSERT_EQ(bytes.size(), 112u + 24);  // 8 + 9 + 6 = 23 bytes of link address, padded
  EXPECT_EQ(At<std::uint16_t>(bytes, 0), bytes.size());
  EXPECT_EQ(bytes[3], 14);
  EXPECT_EQ(At<std::int32_t>(bytes, 8), Route::kIffUp | Route::kIffMulticast | Route::kIffRunning);
  EXPECT_EQ(At<std::uint16_t>(bytes, 12), 7);
  const auto data = At<Route::if_data>(bytes, 16);
  EXPECT_EQ(data.ifi_type, Route::kIftEther);
  EXPECT_EQ(data.ifi_mtu, 1500u);
  EXPECT_EQ(data.ifi_ipackets, 5u);
  EXPECT_EQ(data.ifi_ibytes, 77u);
  EXPECT_EQ(data.ifi_imcasts, 3u);
  EXPECT_EQ(data.ifi_iqdrops, 9u);
  EXPECT_EQ(bytes[112], 23);  // sdl_len past the declared 20
  EXPECT_EQ(bytes[117], 9);
  EXPECT_EQ(bytes[118], 6);
  EXPECT_EQ(std::string(bytes.begin() + 120, bytes.begin() + 129), "bridge100");
  EXPECT_EQ(Bytes(bytes.begin() + 129, bytes.begin() + 135), link.address);
}

// The request the crafted datagrams below answer (sequence 1, port 0).
constexpr Rt::Answering kOurs{1, 0};

// A netlink datagram of one neighbour message with the given attributes, then DONE.
Bytes NeighbourDatagram(const std::vector<std::pair<std::uint16_t, Bytes>>& attributes, bool done = true) {
  Bytes body(sizeof(ndmsg), 0);
  ndmsg message{};
  message.ndm_family = AF_INET;
  message.ndm_ifindex = 3;
  message.ndm_state = NUD_STALE;
  std::memcpy(body.data(), &message, sizeof message);
  for (const auto& [type, payload] : attributes) {
    rtattr attribute{static_cast<unsigned short>(sizeof(rtattr) + payload.size()), type};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&attribute);
    body.insert(body.end(), raw, raw + sizeof attribute);
    body.insert(body.end(), payload.begin(), payload.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  Bytes out(sizeof(nlmsghdr), 0);
  nlmsghdr header{static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()), RTM_NEWNEIGH, NLM_F_MULTI, 1, 0};
  std::memcpy(out.data(), &header, sizeof header);
  out.insert(out.end(), body.begin(), body.end());
  if (done) {
    nlmsghdr end{sizeof(nlmsghdr) + 4, NLMSG_DONE, NLM_F_MULTI, 1, 0};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&end);
    out.insert(out.end(), raw, raw + sizeof end);
    out.insert(out.end(), 4, 0);
  }
  return out;
}

TEST(Rtnetlink, NeighbourRepliesAreReadOnlyWhereTheyFit) {
  const Bytes whole = NeighbourDatagram({{NDA_DST, {10, 0, 0, 1}}, {NDA_LLADDR, {1, 2, 3, 4, 5, 6}}});
  auto replies = Rt::ParseNeighbourReplies(whole, kOurs);
  ASSERT_EQ(replies.entries.size(), 1u);
  EXPECT_TRUE(replies.done);
  EXPECT_EQ(replies.entries[0].interfaceIndex, 3u);
  EXPECT_EQ(replies.entries[0].destination, (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(replies.entries[0].linkAddress, (Bytes{1, 2, 3, 4, 5, 6}));
  // Every cut of the datagram: no read past it, and never a done without its DONE message.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    auto cut = Rt::ParseNeighbourReplies(std::span<const std::uint8_t>(whole.data(), size), kOurs);
    EXPECT_LE(cut.entries.size(), 1u);
    EXPECT_FALSE(cut.done) << size;
  }
  // An attribute claiming more than the message holds ends the attributes, not the message.
  Bytes lying = NeighbourDatagram({{NDA_DST, {10, 0, 0, 1}}}, false);
  lying[sizeof(nlmsghdr) + sizeof(ndmsg)] = 200;
  replies = Rt::ParseNeighbourReplies(lying, kOurs);
  ASSERT_EQ(replies.entries.size(), 1u);
  EXPECT_TRUE(replies.entries[0].destination.empty());
  // An error message ends the answer with its errno.
  Bytes error(sizeof(nlmsghdr) + sizeof(nlmsgerr), 0);
  nlmsghdr header{static_cast<std::uint32_t>(error.size()), NLMSG_ERROR, 0, 1, 0};
  std::memcpy(error.data(), &header, sizeof header);
  const int code = -ENODEV;
  std::memcpy(error.data() + sizeof header, &code, sizeof code);
  replies = Rt::ParseNeighbourReplies(error, kOurs);
  EXPECT_TRUE(replies.done);
  EXPECT_EQ(replies.error, ENODEV);
  // One that cannot be an errno (and cannot be negated) fails the answer all the same.
  const int odd = std::numeric_limits<int>::min();
  std::memcpy(error.data() + sizeof header, &odd, sizeof odd);
  replies = Rt::ParseNeighbourReplies(error, kOurs);
  EXPECT_TRUE(replies.done);
  EXPECT_EQ(replies.error, EPROTO);
}

// One netlink message: header of `type`, `sequence` and `port`, then `body` padded to 4 bytes.
void AppendMessage(Bytes& out, std::uint16_t type, std::uint32_t sequence, std::uint32_t port, const Bytes& body) {
  const nlmsghdr header{static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()), type, NLM_F_MULTI, sequence, port};
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
  out.insert(out.end(), raw, raw + sizeof header);
  out.insert(out.end(), body.begin(), body.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// The body of an RTM_NEWLINK message for interface `index` named `name`.
Bytes LinkBody(int index, const std::string& name) {
  Bytes body(sizeof(ifinfomsg), 0);
  ifinfomsg message{};
  message.ifi_index = index;
  std::memcpy(body.data(), &message, sizeof message);
  const rtattr attribute{static_cast<unsigned short>(sizeof(rtattr) + name.size() + 1), IFLA_IFNAME};
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&attribute);
  body.insert(body.end(), raw, raw + sizeof attribute);
  body.insert(body.end(), name.begin(), name.end());
  body.push_back(0);
  return body;
}

Bytes ErrorBody(int code) {
  nlmsgerr error{};
  error.error = -code;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&error);
  return Bytes(raw, raw + sizeof error);
}

// Messages of another request (its sequence number) or another socket (its port) are passed by, an
// end or an error of theirs included; only the request's own messages make the answer.
TEST(Rtnetlink, OnlyTheRequestsOwnMessagesMakeTheAnswer) {
  constexpr Rt::Answering ours{77, 4242};
  struct Row {
    const char* name;
    std::uint32_t sequence;
    std::uint32_t port;
  } strangers[] = {{"another request", 76, 4242}, {"another port", 77, 4243}, {"the kernel's port", 77, 0},
                   {"neither", 1, 1}};
  for (const Row& row : strangers) {
    SCOPED_TRACE(row.name);
    Bytes datagram;
    AppendMessage(datagram, RTM_NEWLINK, row.sequence, row.port, LinkBody(9, "stranger"));
    AppendMessage(datagram, NLMSG_ERROR, row.sequence, row.port, ErrorBody(EPERM));
    AppendMessage(datagram, NLMSG_DONE, row.sequence, row.port, Bytes(4, 0));
    AppendMessage(datagram, RTM_NEWLINK, ours.sequence, ours.portId, LinkBody(1, "lo"));
    auto replies = Rt::ParseLinkReplies(datagram, ours);
    EXPECT_EQ(replies.skipped, 3u);
    EXPECT_EQ(replies.answered, 1u);
    EXPECT_FALSE(replies.done) << "a stranger's DONE does not end our dump";
    EXPECT_EQ(replies.error, 0) << "nor does its error fail it";
    ASSERT_EQ(replies.entries.size(), 1u);
    EXPECT_EQ(replies.entries[0].name, "lo");

    AppendMessage(datagram, NLMSG_DONE, ours.sequence, ours.portId, Bytes(4, 0));
    replies = Rt::ParseLinkReplies(datagram, ours);
    EXPECT_TRUE(replies.done);
    EXPECT_EQ(replies.entries.size(), 1u);
    // The same stranger in a neighbour answer.
    EXPECT_EQ(Rt::ParseNeighbourReplies(datagram, ours).skipped, 3u);
  }
}

// A second netlink socket sends a complete, well-formed "answer" (the query's own sequence number and
// port, a made-up interface, then DONE) to the query's socket before the query asks the kernel: it is
// passed by whole, and the kernel's own dump is read. Sending from one user-space netlink port to
// another takes CAP_NET_ADMIN.
TEST(Rtnetlink, ADatagramOfAnotherSenderIsNeverTakenForTheKernels) {
  auto socket = Rt::RouteSocket::Open();
  ASSERT_TRUE(socket.has_value()) << std::strerror(socket.error());
  ASSERT_NE(socket->portId(), 0u);
  Bytes spoof;
  AppendMessage(spoof, RTM_NEWLINK, socket->nextSequence(), socket->portId(), LinkBody(0x7FFFFFF0, "spoofed0"));
  AppendMessage(spoof, NLMSG_DONE, socket->nextSequence(), socket->portId(), Bytes(4, 0));
  const Testing::Sent sent = Testing::SendFromAnotherNetlinkPort(NETLINK_ROUTE, socket->portId(), spoof);
  if (sent.refused) GTEST_SKIP() << "this process may not send between netlink ports (needs CAP_NET_ADMIN): " << sent.error;
  ASSERT_TRUE(sent.ok) << sent.error;

  const auto links = socket->DumpLinks();
  ASSERT_TRUE(links.has_value()) << std::strerror(links.error());
  EXPECT_EQ(socket->skipped(), 1u) << "the other sender's datagram";
  bool loopback = false;
  for (const Rt::Link& link : *links) {
    EXPECT_NE(link.name, "spoofed0");
    loopback = loopback || (link.flags & IFF_LOOPBACK) != 0;
  }
  EXPECT_TRUE(loopback) << "the kernel's dump was read";
  // The next request on the socket is answered too (nothing of the stranger's is left in the way).
  const auto one = socket->GetLink(links->front().index);
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->name, links->front().name);
}

// The MIBs of the routing dumps: a table entry of the same MIB takes precedence; the size query leaves
// room for growth; other MIBs of the routing family are not served.
TEST(RouteTables, SysctlServesTheRoutingDumps) {
  const int iflist[] = {4, 17, 0, 0, 3, 0};
  std::size_t size = 0;
  ASSERT_EQ(Platform::Sysctl::ByMib(iflist, 6, nullptr, &size), 0);
  Bytes all(size);
  std::size_t read = size;
  ASSERT_EQ(Platform::Sysctl::ByMib(iflist, 6, all.data(), &read), 0);
  ASSERT_LT(read, size) << "the size query answers more than the dump";
  all.resize(read);

  // Every interface of the host, by name and index, once.
  std::map<std::uint32_t, std::string> seen;
  for (std::size_t offset = 0; offset + 112 <= all.size();) {
    const auto length = At<std::uint16_t>(all, offset);
    ASSERT_GE(length, 132u);
    ASSERT_LE(offset + length, all.size());
    const auto index = At<std::uint16_t>(all, offset + 12);
    const std::size_t nameLength = all[offset + 117];
    const std::string name(all.begin() + static_cast<long>(offset + 120),
                           all.begin() + static_cast<long>(offset + 120 + nameLength));
    EXPECT_TRUE(seen.emplace(index, name).second);
    offset += length;
  }
  struct if_nameindex* names = ::if_nameindex();
  ASSERT_NE(names, nullptr);
  std::size_t count = 0;
  for (struct if_nameindex* i = names; i->if_index != 0; ++i, ++count) {
    EXPECT_EQ(seen[i->if_index], i->if_name);
  }
  ::if_freenameindex(names);
  EXPECT_EQ(seen.size(), count);

  Platform::Sysctl::SetValue("test.route", {4, 17, 0, 0, 3, 0}, {1, 2, 3});
  Bytes fixed(8);
  read = fixed.size();
  EXPECT_EQ(Platform::Sysctl::ByMib(iflist, 6, fixed.data(), &read), 0);
  EXPECT_EQ(read, 3u);
  Platform::Sysctl::RemoveValue("test.route");

  const int unknownInterface[] = {4, 17, 0, 0, 3, 0x7FFFFFF0};
  read = 0;
  EXPECT_EQ(Platform::Sysctl::ByMib(unknownInterface, 6, nullptr, &read), 0);
  Bytes none(read);
  EXPECT_EQ(Platform::Sysctl::ByMib(unknownInterface, 6, none.data(), &read), 0);
  EXPECT_EQ(read, 0u) << "an interface that does not exist has no record";
  for (const auto& mib : {std::vector<int>{4, 17, 0, 17, 2, 0x400}, std::vector<int>{4, 17, 0, 2, 2, 0},
                          std::vector<int>{4, 17, 0, 0, 3}, std::vector<int>{4, 17, 1, 0, 3, 1}}) {
    EXPECT_EQ(Platform::Sysctl::ByMib(mib.data(), static_cast<unsigned>(mib.size()), nullptr, &read), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

}  // namespace

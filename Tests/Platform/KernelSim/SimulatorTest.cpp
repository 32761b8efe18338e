#include "Platform/KernelSim/Simulator.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Platform/KernelClient/KernelClient.h"
#include "Platform/KernelClient/Wire.h"
#include "Tests/Platform/KernelClient/SimFixture.h"

namespace {

namespace Wire = Platform::KernelClient::Wire;
using Platform::KernelSim::MorvekAgent;

class SimulatorConcurrency : public SimulatorTest {};

// Closes a descriptor when the test leaves its scope, also on a failed assertion (before the fixture
// stops the simulator, which a connection left open could otherwise hold).
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

// A raw client connection that sends requests and reads replies only when told.
int ConnectRaw() {
  const std::string path = Platform::KernelClient::ServicePath(MorvekAgent::kServiceName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends one request, waiting (bounded) while the connection takes no more; false once it is closed.
bool SendRequest(int s, Wire::Op op, std::uint32_t selector, std::uint32_t structOutCapacity) {
  Wire::RequestHeader header{};
  header.op = static_cast<std::uint32_t>(op);
  header.selector = selector;
  header.structOutCapacity = structOutCapacity;
  for (;;) {
    const int error = Wire::SendDatagram(s, std::span(reinterpret_cast<const std::uint8_t*>(&header), sizeof header));
    if (error != EAGAIN) return error == 0;
    pollfd writable{s, POLLOUT, 0};
    if (::poll(&writable, 1, 20000) != 1) return false;
  }
}

// A client that sends requests and never reads the replies is disconnected once its replies no longer
// fit; it does not freeze the simulator for the other clients.
TEST_F(SimulatorConcurrency, AClientThatDoesNotReadItsRepliesIsDroppedNotWaitedFor) {
  ASSERT_TRUE(Publish());
  const int stalled = ConnectRaw();
  ClosedAtEnd closeStalled{stalled};
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(SendRequest(stalled, Wire::Op::kOpen, 0, 0));
  int sent = 1;  // stops early once the simulator has dropped the connection
  for (; sent < 601; ++sent) {
    if (!SendRequest(stalled, Wire::Op::kCall, MorvekAgent::kConfigVMReady, 2)) break;
  }

  // Another client is served meanwhile.
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(MorvekAgent::kServiceName));
  ASSERT_NE(service, MACH_PORT_NULL);
  io_connect_t connect = MACH_PORT_NULL;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
  IOObjectRelease(service);
  std::uint16_t ready = 0;
  std::size_t count = sizeof ready;
  EXPECT_EQ(IOConnectCallStructMethod(connect, MorvekAgent::kConfigVMReady, nullptr, 0, &ready, &count),
            kIOReturnSuccess);
  EXPECT_EQ(ready, 1);

  // The stalled client finds the end of its connection (after some of the replies that fitted, or at
  // once as a reset, since requests it sent were left unread), not all its replies.
  std::vector<std::uint8_t> buffer(Wire::kMaxDatagram);
  int replies = 0;
  int error = 0;
  std::size_t length = 0;
  while ((error = Wire::ReceiveDatagram(stalled, buffer, &length, nullptr, 20000)) == 0) ++replies;
  EXPECT_TRUE(error == -1 || error == ECONNRESET) << "the stalled client was not disconnected: " << error;
  EXPECT_LT(replies, sent);

  // Withdrawing the service and the simulator's end are not held either.
  IOServiceClose(connect);
  Unpublish();
  EXPECT_FALSE(simulator_->IsPublished(MorvekAgent::kServiceName));
}

}  // namespace

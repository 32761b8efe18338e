// A producer in this process (the kernel simulator) and a consumer in a child process exchange entries
// through the real socket, memfd mapping and notification port.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Platform/KernelClient/KernelClient.h"
#include "Tests/Platform/KernelClient/SimFixture.h"

namespace {

using Platform::KernelSim::MorvekAgent;

constexpr std::uint32_t kEntries = 3000;

std::uint32_t EntrySize(std::uint32_t i) { return (i * 37) % 700; }
std::uint8_t EntryByte(std::uint32_t i, std::uint32_t k) { return static_cast<std::uint8_t>(i * 7 + k); }

// The consumer's exit codes say where it failed.
int Consume(int readyFd) {
  char go;
  if (::read(readyFd, &go, 1) != 1) return 2;
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
  io_connect_t connect = MACH_PORT_NULL;
  if (service == MACH_PORT_NULL || IOServiceOpen(service, mach_task_self(), 0, &connect) != kIOReturnSuccess) return 3;
  IOObjectRelease(service);
  mach_vm_address_t fromKernel = 0, toKernel = 0;
  mach_vm_size_t size = 0;
  if (IOConnectMapMemory64(connect, 4, mach_task_self(), &fromKernel, &size, kIOMapAnywhere) != kIOReturnSuccess)
    return 4;
  if (IOConnectMapMemory64(connect, 3, mach_task_self(), &toKernel, &size, kIOMapAnywhere) != kIOReturnSuccess)
    return 4;
  mach_port_t port = IODataQueueAllocateNotificationPort();
  if (port == MACH_PORT_NULL || IOConnectSetNotificationPort(connect, 4, port, 0) != kIOReturnSuccess) return 5;

  auto* queue = reinterpret_cast<IODataQueueMemory*>(fromKernel);
  std::vector<std::uint8_t> buffer(65536);
  std::uint32_t received = 0;
  while (received < kEntries) {
    if (IODataQueuePeek(queue) == nullptr) {
      struct {
        mach_msg_header_t header;
        mach_msg_trailer_t trailer;
      } wake{};
      // The producer never pauses, so a wait that times out is a lost wake-up.
      const kern_return_t result =
          mach_msg(&wake.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof wake, port, 10000, 0);
      if (result == MACH_RCV_TIMED_OUT) return 10;
      if (result != KERN_SUCCESS) return 11;
      continue;
    }
    auto entrySize = static_cast<std::uint32_t>(buffer.size());
    if (IODataQueueDequeue(queue, buffer.data(), &entrySize) != kIOReturnSuccess) return 12;
    if (entrySize != EntrySize(received)) return 13;
    for (std::uint32_t k = 0; k < entrySize; ++k) {
      if (buffer[k] != EntryByte(received, k)) return 14;
    }
    ++received;
  }
  if (IODataQueueEnqueue(reinterpret_cast<IODataQueueMemory*>(toKernel), &received, sizeof received) !=
      kIOReturnSuccess) {
    return 15;
  }
  const std::uint32_t type = 3;
  if (IOConnectCallStructMethod(connect, MorvekAgent::kDataQueueDataAvailable, &type, 4, nullptr, nullptr) !=
      kIOReturnSuccess) {
    return 16;
  }
  IOServiceClose(connect);
  return 0;
}

TEST(DataQueueTwoProcessConcurrency, EveryEntryArrivesInOrderWithoutLostWakeups) {
  TemporaryRoot root;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[1]);
    ::_exit(Consume(ready[0]));
  }
  ::close(ready[0]);

  auto simulator = Platform::KernelSim::Simulator::Start();
  auto agent = std::make_shared<MorvekAgent>();
  ASSERT_TRUE(agent->SetQueueSize(4, 8192));  // small: the producer wraps and fills it often
  ASSERT_TRUE(simulator->Publish(MorvekAgent::kServiceName, agent));
  ASSERT_EQ(::write(ready[1], "g", 1), 1);
  ::close(ready[1]);
  ASSERT_TRUE(agent->WaitForQueuePort(4, 20000));

  std::vector<std::uint8_t> entry;
  std::uint64_t overruns = 0;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    entry.resize(EntrySize(i));
    for (std::uint32_t k = 0; k < entry.size(); ++k) entry[k] = EntryByte(i, k);
    kern_return_t result;
    while ((result = agent->InjectEntry(4, entry)) == kIOReturnOverrun) {
      ++overruns;
      int status = 0;
      // A consumer that gave up leaves the queue full for good.
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "consumer ended early, exit " << WEXITSTATUS(status);
      ::sched_yield();
    }
    ASSERT_EQ(result, kIOReturnSuccess);
  }
  ASSERT_TRUE(agent->WaitForDoorbells(3, 1, 20000));
  const auto replies = agent->Drain(3);
  ASSERT_EQ(replies.size(), 1u);
  std::uint32_t count = 0;
  ASSERT_EQ(replies[0].size(), sizeof count);
  std::memcpy(&count, replies[0].data(), sizeof count);
  EXPECT_EQ(count, kEntries);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Wake-ups go out only on the empty -> non-empty transitions.
  EXPECT_GE(agent->WakeupsSent(4), 1u);
  EXPECT_LT(agent->WakeupsSent(4), kEntries);
  RecordProperty("overruns", static_cast<int>(overruns));
}

}  // namespace

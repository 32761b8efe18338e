#include "Platform/KernelSim/MorvekAgent.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Platform/KernelClient/KernelClient.h"
#include "Tests/Platform/KernelSim/AgentClientFixture.h"

namespace {

using Platform::KernelSim::MorvekAgent;

class MorvekAgentConcurrency : public AgentClientTest {
 protected:
  kern_return_t Call(std::uint32_t selector, std::vector<std::uint8_t> input, std::size_t outputSize,
                     std::vector<std::uint8_t>* output = nullptr) {
    std::vector<std::uint8_t> out(outputSize);
    std::size_t count = outputSize;
    const kern_return_t result =
        IOConnectCallStructMethod(connect_, selector, input.data(), input.size(), outputSize ? out.data() : nullptr,
                                  outputSize ? &count : nullptr);
    out.resize(outputSize ? count : 0);
    if (output != nullptr) *output = out;
    return result;
  }
};

// Each selector checks its record sizes as a kernel would.
TEST_F(MorvekAgentConcurrency, SelectorsRefuseWrongRecordSizes) {
  struct Case {
    std::uint32_t selector;
    std::size_t inputSize, outputSize;
    kern_return_t expected;
  };
  const Case cases[] = {
      {0, 0, 32, kIOReturnSuccess}, {0, 0, 31, kIOReturnBadArgument}, {1, 0, 2, kIOReturnSuccess},
      {2, 32, 0, kIOReturnSuccess}, {2, 16, 0, kIOReturnBadArgument}, {3, 0, 8, kIOReturnSuccess},
      {4, 4, 0, kIOReturnSuccess},  {4, 2, 0, kIOReturnBadArgument},  {5, 0, 4, kIOReturnSuccess},
      {6, 0, 0, kIOReturnSuccess},  {7, 0, 2, kIOReturnSuccess},      {8, 4, 0, kIOReturnBadArgument},
      {9, 4, 0, kIOReturnSuccess},  {10, 4, 2, kIOReturnSuccess},     {11, 3, 0, kIOReturnBadArgument},
      {12, 0, 8, kIOReturnSuccess}, {13, 0, 16, kIOReturnSuccess},    {14, 0, 0, kIOReturnBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.selector, std::vector<std::uint8_t>(c.inputSize, 0), c.outputSize), c.expected)
        << "selector " << c.selector << " in " << c.inputSize << " out " << c.outputSize;
  }
  EXPECT_EQ(agent_->Calls().size(), std::size(cases));
}

TEST_F(MorvekAgentConcurrency, DoorbellsAreCountedPerQueueType) {
  for (std::uint32_t type : {1u, 3u, 3u}) {
    std::vector<std::uint8_t> input(4);
    std::memcpy(input.data(), &type, 4);
    ASSERT_EQ(Call(MorvekAgent::kDataQueueDataAvailable, input, 0), kIOReturnSuccess);
  }
  EXPECT_EQ(agent_->DoorbellCount(1), 1u);
  EXPECT_EQ(agent_->DoorbellCount(3), 2u);
  EXPECT_EQ(agent_->DoorbellCount(2), 0u);
  EXPECT_EQ(Call(MorvekAgent::kDataQueueDataAvailable, {5, 0, 0, 0}, 0), kIOReturnBadArgument);
}

TEST_F(MorvekAgentConcurrency, InjectionWakesOnlyOnEmptyToNonEmpty) {
  ASSERT_TRUE(agent_->SetQueueSize(2, 64));
  mach_port_t port = IODataQueueAllocateNotificationPort();
  ASSERT_EQ(IOConnectSetNotificationPort(connect_, 2, port, 0), kIOReturnSuccess);
  const std::uint8_t entry[8] = {};
  ASSERT_EQ(agent_->InjectEntry(2, entry), kIOReturnSuccess);
  ASSERT_EQ(agent_->InjectEntry(2, entry), kIOReturnSuccess);
  EXPECT_EQ(agent_->WakeupsSent(2), 1u);
  // Shrunk to 64 bytes, the queue fills after five 8-byte entries.
  ASSERT_EQ(agent_->InjectEntry(2, entry), kIOReturnSuccess);
  ASSERT_EQ(agent_->InjectEntry(2, entry), kIOReturnSuccess);
  ASSERT_EQ(agent_->InjectEntry(2, std::span(entry, 4)), kIOReturnSuccess);
  EXPECT_EQ(agent_->InjectEntry(2, entry), kIOReturnOverrun);
  EXPECT_EQ(agent_->Drain(2).size(), 5u);
  ASSERT_EQ(agent_->InjectEntry(2, entry), kIOReturnSuccess);
  EXPECT_EQ(agent_->WakeupsSent(2), 2u);
  mach_port_deallocate(mach_task_self(), port);
}

TEST_F(MorvekAgentConcurrency, RefusedOpenIsReturnedToTheClient) {
  agent_->RefuseOpen(kIOReturnNotPermitted);
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
  io_connect_t second = MACH_PORT_NULL;
  EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &second), kIOReturnNotPermitted);
  EXPECT_EQ(second, MACH_PORT_NULL);
  IOObjectRelease(service);
}

}  // namespace

#pragma once
// The in-process simulator serving "MorvekAgent", with one user-client connection opened to it as a
// daemon opens it, and the queue mappings a test asks for.

#include <gtest/gtest.h>

#include "Platform/KernelClient/KernelClient.h"
#include "Tests/Platform/KernelClient/SimFixture.h"

class AgentClientTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ASSERT_TRUE(Publish());
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect_), kIOReturnSuccess);
    IOObjectRelease(service);
  }
  void TearDown() override {
    IOServiceClose(connect_);
    SimulatorTest::TearDown();
  }
  // Maps queue `type` and registers a notification port for it.
  void MapQueue(std::uint32_t type) {
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    ASSERT_EQ(IOConnectMapMemory64(connect_, type, mach_task_self(), &address, &size, kIOMapAnywhere),
              kIOReturnSuccess);
    queues_[type] = reinterpret_cast<IODataQueueMemory*>(address);
    ports_[type] = IODataQueueAllocateNotificationPort();
    ASSERT_EQ(IOConnectSetNotificationPort(connect_, type, ports_[type], 0), kIOReturnSuccess);
  }

  io_connect_t connect_ = MACH_PORT_NULL;
  IODataQueueMemory* queues_[5] = {};
  mach_port_t ports_[5] = {};
};

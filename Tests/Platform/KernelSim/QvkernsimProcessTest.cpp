// The simulator as a process: publication under QV_ROOT, readiness after its delay, clean exit on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Platform/KernelClient/KernelClient.h"
#include "Tests/Platform/KernelClient/SimFixture.h"

namespace {

std::uint16_t Ready() {
  io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
  io_connect_t connect = MACH_PORT_NULL;
  std::uint16_t ready = 0xEEEE;
  if (IOServiceOpen(service, mach_task_self(), 0, &connect) == kIOReturnSuccess) {
    std::size_t count = sizeof ready;
    IOConnectCallStructMethod(connect, 1, nullptr, 0, &ready, &count);
    IOServiceClose(connect);
  }
  IOObjectRelease(service);
  return ready;
}

TEST(QvkernsimProcess, PublishesBecomesReadyAndStopsOnSigterm) {
  TemporaryRoot root;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string program = std::string(QV_BINARY_DIR) + "/Tools/qvkernsim/qvkernsim";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("QV_ROOT", root.path().c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "--ready-delay-ms", "1500", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char line[512];
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  EXPECT_EQ(std::string(line), "qvkernsim: published MorvekAgent under " + root.path() + "\n");
  EXPECT_EQ(Ready(), 0);
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  EXPECT_EQ(std::string(line), "qvkernsim: ready\n");
  EXPECT_EQ(Ready(), 1);

  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(Platform::KernelClient::ServicePath("MorvekAgent")));
  std::fclose(lines);
}

}  // namespace

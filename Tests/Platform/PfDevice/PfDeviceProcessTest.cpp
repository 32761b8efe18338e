// The device served by the simulator as a process: every process that opens it (both daemons) sees
// the one filter that qvkernsim keeps.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/PfDevice/PfDevice.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

using namespace Platform::PfDevice;

TEST(PfDeviceProcess, QvkernsimServesOneFilterToEveryConnection) {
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
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char line[512];
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr) << "qvkernsim did not start";

  const int first = OpenDevice();
  const int second = OpenDevice();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::uint64_t token = 0;
  ASSERT_EQ(Ioctl(first, DIOCSTARTREF, &token), 0);
  pf_status status{};
  ASSERT_EQ(Ioctl(second, DIOCGETSTATUS, &status), 0);
  EXPECT_EQ(status.running, 1u) << "the start made on one connection is seen on the other";
  pfioc_remove_token remove{token, 0};
  ASSERT_EQ(Ioctl(second, DIOCSTOPREF, &remove), 0);
  ASSERT_EQ(Ioctl(first, DIOCGETSTATUS, &status), 0);
  EXPECT_EQ(status.running, 0u);
  CloseDevice(first);
  CloseDevice(second);

  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int exitStatus = 0;
  ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  std::fclose(lines);
  errno = 0;
  EXPECT_EQ(OpenDevice(), -1) << "the device goes with the simulator";
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

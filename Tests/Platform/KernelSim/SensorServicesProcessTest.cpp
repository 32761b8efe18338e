// The sensor's services of the simulator as a process: its sysctl values read and written from this
// process through "QvSysctl", and a scripted request answered by a client here with the reply recorded.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/KernelClient/KernelClient.h"
#include "Platform/KernelSim/EntryFile.h"
#include "Platform/KernelSim/KextState.h"
#include "Platform/KernelSim/SensorUserService.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

using Platform::KernelSim::SensorUserService;

class SensorServicesProcess : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::uint8_t> path = {'/', 'x', 0};
    const std::vector<std::uint8_t> request = SensorUserService::MakeRequest(0xDD01, 1, 0x42, path);
    std::FILE* file = std::fopen((root_ / "requests").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Platform::KernelSim::WriteEntry(file, request));
    std::fclose(file);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string program = std::string(QV_BINARY_DIR) + "/Tools/qvkernsim/qvkernsim";
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("QV_ROOT", root_.path().c_str(), 1);
      ::setenv("QVKERNSIM_MAINTENANCE_TOKEN", "s3cret", 1);
      ::setenv("QVKERNSIM_SENSOR_REQUESTS", (root_ / "requests").c_str(), 1);
      ::setenv("QVKERNSIM_SENSOR_REPLIES", (root_ / "replies").c_str(), 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    lines_ = ::fdopen(out[0], "r");
    ASSERT_EQ(NextLine().rfind("qvkernsim: published MorvekAgent", 0), 0u);
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      int status = 0;
      ::waitpid(child_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (lines_ != nullptr) std::fclose(lines_);
  }

  std::string NextLine() {
    char line[512];
    return std::fgets(line, sizeof line, lines_) != nullptr ? std::string(line) : std::string();
  }

  TemporaryRoot root_;
  pid_t child_ = -1;
  std::FILE* lines_ = nullptr;
};

std::string ReadText(const char* name) {
  char text[64] = {};
  std::size_t size = sizeof text;
  if (Platform::Sysctl::ByName(name, text, &size) != 0) return "errno " + std::to_string(errno);
  return std::string(text, size);
}

TEST_F(SensorServicesProcess, SysctlValuesOfTheSimulatorAreReadAndWrittenFromAnotherProcess) {
  EXPECT_EQ(ReadText("qv.control.installguard"), std::string("Enabled\0", 8));
  const std::string wrong = "unlock:nope", right = "unlock:s3cret";
  EXPECT_EQ(Platform::Sysctl::ByName("qv.control.installguard", nullptr, nullptr, wrong.data(), wrong.size()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Platform::Sysctl::ByName("qv.control.installguard", nullptr, nullptr, right.data(), right.size()), 0);
  EXPECT_EQ(ReadText("qv.control.installguard"), std::string("Disabled\0", 9));

  std::size_t size = 0;
  EXPECT_EQ(Platform::Sysctl::ByName("qv.config", nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);
  Platform::KernelSim::KextState state;
  state.MarkLoaded("com.quorvantine.sensor", "/Library/QV/kexts/Sensor.kext/");
  ASSERT_TRUE(state.Save());
  EXPECT_EQ(Platform::Sysctl::ByName("qv.config", nullptr, &size), 0);
  EXPECT_EQ(size, 4u);
  char small[2];
  size = sizeof small;
  EXPECT_EQ(Platform::Sysctl::ByName("qv.config", small, &size), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(Platform::Sysctl::ByName("qv.no.such.value", nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SensorServicesProcess, AScriptedRequestReachesTheClientAndItsReplyIsRecorded) {
  const io_service_t service =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(SensorUserService::kServiceName));
  ASSERT_NE(service, MACH_PORT_NULL);
  io_connect_t connection = MACH_PORT_NULL;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), KERN_SUCCESS);
  IOObjectRelease(service);
  mach_port_t port = MACH_PORT_NULL;
  ASSERT_EQ(IOCreateReceivePort(0, &port), KERN_SUCCESS);
  ASSERT_EQ(IOConnectSetNotificationPort(connection, 0, port, 0), KERN_SUCCESS);

  struct {
    mach_msg_header_t header;
    std::uint8_t body[256];
  } message{};
  ASSERT_EQ(mach_msg(&message.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof message, port, 10'000, MACH_PORT_NULL),
            KERN_SUCCESS);
  EXPECT_EQ(message.header.msgh_id, 1);  // the first scripted request's token
  std::uint16_t command;
  std::memcpy(&command, message.body, 2);
  EXPECT_EQ(command, 0xDD01);

  const std::uint8_t reply[16] = {0x03, 0xDD, 1, 0, 16, 0, 0, 0, 0x42, 0, 0, 0, 0, 0, 0, 0};
  const std::uint64_t token = static_cast<std::uint64_t>(message.header.msgh_id);
  std::uint64_t status = 1;
  std::uint32_t count = 1;
  ASSERT_EQ(IOConnectCallMethod(connection, 0, &token, 1, reply, sizeof reply, &status, &count, nullptr, nullptr),
            KERN_SUCCESS);
  EXPECT_EQ(status, 0u);
  // The simulator reports and records the reply.
  std::string line;
  do {
    line = NextLine();
  } while (!line.empty() && line.rfind("qvkernsim: sensor reply", 0) != 0);
  EXPECT_EQ(line, "qvkernsim: sensor reply 1 for token 1\n");
  auto replies = Platform::KernelSim::ReadEntryFile(root_ / "replies");
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 1u);
  std::vector<std::uint8_t> expected(8, 0);
  expected[0] = 1;
  expected.insert(expected.end(), reply, reply + sizeof reply);
  EXPECT_EQ(replies->at(0), expected);
  IOServiceClose(connection);
  mach_port_deallocate(mach_task_self(), port);
}

}  // namespace

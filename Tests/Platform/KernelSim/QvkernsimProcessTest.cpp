// The simulator as a process: publication under QV_ROOT, readiness after its delay, clean exit on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Platform/KernelClient/KernelClient.h"
#include "Platform/KernelSim/EntryFile.h"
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

// Starts qvkernsim under `root` with `arguments`; its standard output comes back as a stream.
pid_t Start(const TemporaryRoot& root, std::vector<std::string> arguments, FILE** output) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const std::string program = std::string(QV_BINARY_DIR) + "/Tools/qvkernsim/qvkernsim";
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("QV_ROOT", root.path().c_str(), 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  *output = ::fdopen(out[0], "r");
  return child;
}

TEST(QvkernsimProcess, PublishesBecomesReadyAndStopsOnSigterm) {
  TemporaryRoot root;
  FILE* lines = nullptr;
  const pid_t child = Start(root, {"--ready-delay-ms", "1500"}, &lines);
  ASSERT_GT(child, 0);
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

// The daemon's end of the cloud pair of a running qvkernsim: queue 4 (telemetry) and queue 3 mapped.
class CloudQueues {
 public:
  CloudQueues() {
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
    opened_ = IOServiceOpen(service, mach_task_self(), 0, &connect_) == kIOReturnSuccess;
    IOObjectRelease(service);
    mach_vm_size_t size = 0;
    opened_ =
        opened_ &&
        IOConnectMapMemory64(connect_, 4, mach_task_self(), &toUser_, &size, kIOMapAnywhere) == kIOReturnSuccess &&
        IOConnectMapMemory64(connect_, 3, mach_task_self(), &toKernel_, &size, kIOMapAnywhere) == kIOReturnSuccess;
    port_ = IODataQueueAllocateNotificationPort();
    opened_ = opened_ && IOConnectSetNotificationPort(connect_, 4, port_, 0) == kIOReturnSuccess;
  }
  ~CloudQueues() {
    mach_port_deallocate(mach_task_self(), port_);
    if (toUser_ != 0) IOConnectUnmapMemory64(connect_, 4, mach_task_self(), toUser_);
    if (toKernel_ != 0) IOConnectUnmapMemory64(connect_, 3, mach_task_self(), toKernel_);
    IOServiceClose(connect_);
  }
  bool opened() const { return opened_; }

  // The next telemetry entry (event type included); empty when none came within three 20 s waits. The
  // process wakes the port when the queue goes from empty to not empty.
  std::string NextTelemetry() {
    std::vector<std::uint8_t> entry(1 << 17);
    for (int waits = 0; waits < 3; ++waits) {
      auto size = static_cast<std::uint32_t>(entry.size());
      if (IODataQueueDequeue(reinterpret_cast<IODataQueueMemory*>(toUser_), entry.data(), &size) == kIOReturnSuccess) {
        return std::string(reinterpret_cast<const char*>(entry.data()), size);
      }
      struct {
        mach_msg_header_t header;
        mach_msg_trailer_t trailer;
      } message{};
      mach_msg(&message.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof message, port_, 20000, MACH_PORT_NULL);
    }
    return {};
  }
  kern_return_t WriteTowardsTheKernel(std::span<std::uint8_t> event) {
    return IODataQueueEnqueue(reinterpret_cast<IODataQueueMemory*>(toKernel_), event.data(),
                              static_cast<std::uint32_t>(event.size()));
  }

 private:
  io_connect_t connect_ = MACH_PORT_NULL;
  mach_vm_address_t toUser_ = 0;
  mach_vm_address_t toKernel_ = 0;
  mach_port_t port_ = MACH_PORT_NULL;
  bool opened_ = false;
};

// Start, once the process said it published its services and is ready; -1 when it did not.
pid_t StartReady(const TemporaryRoot& root, std::vector<std::string> arguments, FILE** output) {
  const pid_t child = Start(root, std::move(arguments), output);
  char line[512];
  for (const char* expected : {"qvkernsim: published", "qvkernsim: ready"}) {
    if (child <= 0) return -1;
    if (std::fgets(line, sizeof line, *output) == nullptr || !std::string(line).starts_with(expected)) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return -1;
    }
  }
  return child;
}

// Stops the process and expects a clean exit.
void StopCleanly(pid_t child, FILE* lines) {
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(lines);
}

// The cloud pair played by the process: telemetry arrives in queue 4, an event written into queue 3 is
// taken out and reported.
TEST(QvkernsimProcess, PlaysTheKernelsSideOfTheCloudQueues) {
  TemporaryRoot root;
  FILE* lines = nullptr;
  const pid_t child = StartReady(root, {"--telemetry-every-ms", "10", "--telemetry-type", "0x10800042"}, &lines);
  ASSERT_GT(child, 0);
  char line[512];
  {
    CloudQueues queues;
    ASSERT_TRUE(queues.opened());
    EXPECT_EQ(queues.NextTelemetry(), std::string("\x42\x00\x80\x10", 4) + "telemetry 1");

    std::uint8_t event[] = {0x07, 0x00, 0x80, 0x10, 1, 2, 3};
    ASSERT_EQ(queues.WriteTowardsTheKernel(event), kIOReturnSuccess);
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    EXPECT_EQ(std::string(line), "qvkernsim: cloud event type 0x10800007, 3 bytes\n");
  }
  StopCleanly(child, lines);
}

// Telemetry entries of the size asked for: the text, padded with dots.
TEST(QvkernsimProcess, SendsTelemetryOfTheGivenSize) {
  TemporaryRoot root;
  FILE* lines = nullptr;
  const pid_t child = StartReady(root, {"--telemetry-every-ms", "10", "--telemetry-size", "65536"}, &lines);
  ASSERT_GT(child, 0);
  {
    CloudQueues queues;
    ASSERT_TRUE(queues.opened());
    std::string expected = "telemetry 1";
    expected.resize(65536, '.');
    EXPECT_EQ(queues.NextTelemetry(), std::string("\x01\x00\x80\x10", 4) + expected);
  }
  StopCleanly(child, lines);
}

}  // namespace

namespace {

// qvkernsim started under a temporary root with `arguments`, its standard output readable line by line.
class QvkernsimBridge : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> arguments) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string program = std::string(QV_BINARY_DIR) + "/Tools/qvkernsim/qvkernsim";
    arguments.insert(arguments.begin(), program);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("QV_ROOT", root_.path().c_str(), 1);
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    lines_ = ::fdopen(out[0], "r");
    EXPECT_TRUE(Line().starts_with("qvkernsim: published"));
    EXPECT_EQ(Line(), "qvkernsim: ready\n");
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("MorvekAgent"));
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect_), kIOReturnSuccess);
    IOObjectRelease(service);
    for (std::uint32_t type : {1u, 2u}) {
      mach_vm_address_t address = 0;
      mach_vm_size_t size = 0;
      ASSERT_EQ(IOConnectMapMemory64(connect_, type, mach_task_self(), &address, &size, kIOMapAnywhere),
                kIOReturnSuccess);
      queues_[type] = reinterpret_cast<IODataQueueMemory*>(address);
    }
    port_ = IODataQueueAllocateNotificationPort();
    ASSERT_EQ(IOConnectSetNotificationPort(connect_, 2, port_, 0), kIOReturnSuccess);
  }
  // Stops it and answers its exit status.
  int Stop() {
    IOServiceClose(connect_);
    ::kill(child_, SIGTERM);
    int status = 0;
    ::waitpid(child_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void TearDown() override {
    if (lines_ != nullptr) std::fclose(lines_);
  }
  std::string Line() {
    char line[512];
    return std::fgets(line, sizeof line, lines_) != nullptr ? std::string(line) : std::string();
  }
  // Takes `count` entries out of queue 2, waiting (bounded) while the feed puts them in.
  std::vector<std::vector<std::uint8_t>> Read(std::size_t count) {
    std::vector<std::vector<std::uint8_t>> entries;
    std::vector<std::uint8_t> buffer(1 << 17);
    while (entries.size() < count) {
      auto size = static_cast<std::uint32_t>(buffer.size());
      if (IODataQueueDequeue(queues_[2], buffer.data(), &size) == kIOReturnSuccess) {
        entries.emplace_back(buffer.begin(), buffer.begin() + size);
        continue;
      }
      // The feed wakes the port when it puts an entry into the empty queue.
      struct {
        mach_msg_header_t header;
        mach_msg_trailer_t trailer;
      } msg{};
      if (mach_msg(&msg.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof msg, port_, 10000, MACH_PORT_NULL) !=
          KERN_SUCCESS) {
        break;
      }
    }
    return entries;
  }

  TemporaryRoot root_;
  pid_t child_ = -1;
  FILE* lines_ = nullptr;
  io_connect_t connect_ = MACH_PORT_NULL;
  mach_port_t port_ = MACH_PORT_NULL;
  IODataQueueMemory* queues_[3] = {};
};

TEST_F(QvkernsimBridge, FeedsAFileOfEntriesAndRecordsWhatTheDaemonWrites) {
  const std::vector<std::vector<std::uint8_t>> feed = {{1, 2, 3, 4, 5, 6, 7, 8}, {9}, {}};
  const std::string in = root_ / "in.entries", out = root_ / "out.entries";
  std::FILE* file = std::fopen(in.c_str(), "wb");
  for (const auto& entry : feed) Platform::KernelSim::WriteEntry(file, entry);
  std::fclose(file);
  Start({"--bridge-in", in, "--bridge-out", out, "--bridge-rate", "1000"});
  EXPECT_EQ(Read(feed.size()), feed);

  const std::vector<std::vector<std::uint8_t>> written = {{7, 7, 7}, {6}};
  for (auto entry : written) {
    ASSERT_EQ(IODataQueueEnqueue(queues_[1], entry.data(), static_cast<std::uint32_t>(entry.size())), kIOReturnSuccess);
    std::uint32_t type = 1;
    ASSERT_EQ(IOConnectCallStructMethod(connect_, 4, &type, sizeof type, nullptr, nullptr), kIOReturnSuccess);
  }
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Line(), "qvkernsim: injected 3 entries into the bus-bridge queue\n");
  EXPECT_EQ(Line(), "qvkernsim: wrote 2 entries from the bus-bridge queue to " + out + "\n");
  auto recorded = Platform::KernelSim::ReadEntryFile(out);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(*recorded, written);
}

// The file fed again and again: a given number of times, then the synthetic events; or until stopped.
TEST_F(QvkernsimBridge, RepeatsTheFileItFeeds) {
  const std::vector<std::vector<std::uint8_t>> feed = {{1, 2}, {3}};
  const std::string in = root_ / "in.entries";
  std::FILE* file = std::fopen(in.c_str(), "wb");
  for (const auto& entry : feed) Platform::KernelSim::WriteEntry(file, entry);
  std::fclose(file);
  Start({"--bridge-in", in, "--bridge-repeat", "3", "--bridge-generate", "1", "--bridge-event-type", "0x120000E2"});
  const auto entries = Read(7);
  ASSERT_EQ(entries.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(entries[i], feed[i % 2]) << i;
  ASSERT_GE(entries[6].size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(entries[6].begin(), entries[6].begin() + 4),
            (std::vector<std::uint8_t>{0xE2, 0, 0, 0x12}));
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Line(), "qvkernsim: injected 7 entries into the bus-bridge queue\n");
}

TEST_F(QvkernsimBridge, RepeatsTheFileUntilStopped) {
  const std::vector<std::uint8_t> entry = {9, 8, 7};
  const std::string in = root_ / "in.entries";
  std::FILE* file = std::fopen(in.c_str(), "wb");
  Platform::KernelSim::WriteEntry(file, entry);
  std::fclose(file);
  Start({"--bridge-in", in, "--bridge-repeat", "0", "--bridge-rate", "2000"});
  const auto entries = Read(50);
  EXPECT_EQ(entries, std::vector<std::vector<std::uint8_t>>(50, entry));
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(Line().starts_with("qvkernsim: injected ")) << "the feed was still going when stopped";
}

TEST_F(QvkernsimBridge, GeneratesSyntheticEventsOfTheGivenType) {
  Start({"--bridge-generate", "4", "--bridge-event-type", "0x120000E2", "--bridge-rate", "500"});
  const auto entries = Read(4);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    ASSERT_GE(entry.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(entry.begin(), entry.begin() + 4),
              (std::vector<std::uint8_t>{0xE2, 0, 0, 0x12}));
  }
  EXPECT_NE(entries[0], entries[1]) << "each event has values of its own";
  EXPECT_EQ(Stop(), 0);
}

TEST(QvkernsimBridgeOptions, RefusesBadOptionsAndUnreadableFeeds) {
  TemporaryRoot root;
  const std::string program = std::string(QV_BINARY_DIR) + "/Tools/qvkernsim/qvkernsim";
  const std::string feed = root / "feed.entries";  // a readable feed, so only the options are at fault
  std::FILE* file = std::fopen(feed.c_str(), "wb");
  Platform::KernelSim::WriteEntry(file, std::vector<std::uint8_t>{1});
  std::fclose(file);
  for (const std::string& arguments : std::vector<std::string>{
           "--bridge-rate -1", "--bridge-generate 1 --bridge-in x", "--bridge-in " + root / "missing",
           "--bridge-generate 1 --bridge-event-type 0x12345678", "--bridge-out", "--bridge-repeat 2",
           "--bridge-in " + root / "missing" + " --bridge-repeat 2",
           "--bridge-in " + feed + " --bridge-repeat 0 --bridge-generate 1",
           "--bridge-in " + feed + " --bridge-repeat -1", "--telemetry-size 16777217", "--telemetry-size x"}) {
    const std::string command = "QV_ROOT=" + root.path() + " " + program + " " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments;
  }
}

}  // namespace

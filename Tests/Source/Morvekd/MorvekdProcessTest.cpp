// The morvekd program against the kernel simulator program, under a temporary root: the readiness wait,
// the core's start, the statistics service, and the ways the process ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Source/Core/Component/ClassTable.h"
#include "Source/Morvekd/Program/ClassTable/DaemonClassTable.h"
#include "Tests/Platform/CodeSigning/SigningFixture.h"
#include "Tests/Source/Morvekd/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kMorvekd = QV_BINARY_DIR "/Source/Morvekd/morvekd";
// The same program over an embedded configuration that the core refuses (Zero with one more event
// source, of a class the daemon has no row for).
constexpr const char* kMorvekdRefusedConfiguration = QV_BINARY_DIR "/Source/Morvekd/morvekd_refused_configuration";
constexpr const char* kKernelSimulator = QV_BINARY_DIR "/Tools/qvkernsim/qvkernsim";
constexpr const char* kStatsClient = QV_BINARY_DIR "/Tools/qvstats/qvstats";
constexpr auto kLong = 60s;

const std::vector<std::string> kShutdownLines = {"Run loop stopped. Stopping configVM.", "ConfigVM stopped.",
                                                 "Shutdown complete."};

class MorvekdProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() + "/Library/Preferences/Logging/Subsystems");
  }
  std::vector<std::string> Environment() const {
    return {"QV_ROOT=" + root_.path(), "MORVEKD_LOG_LEVEL=15", "MORVEKD_LOG_TTY=1"};
  }
  // The simulator, its service published; its ready answer turns to 1 after `readyDelayMs`.
  std::unique_ptr<ChildProcess> StartKernel(unsigned readyDelayMs) {
    auto kernel = std::make_unique<ChildProcess>(
        std::vector<std::string>{kKernelSimulator, "--ready-delay-ms", std::to_string(readyDelayMs)}, Environment());
    EXPECT_TRUE(kernel->WaitForLine("qvkernsim: published MorvekAgent under " + root_.path(), kLong))
        << kernel->Output();
    return kernel;
  }
  std::unique_ptr<ChildProcess> StartDaemon() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kMorvekd}, Environment());
  }
  static int Count(const ChildProcess& child, const std::string& line) {
    int count = 0;
    for (const auto& seen : child.lines()) count += seen == line ? 1 : 0;
    return count;
  }
  static void StopKernel(ChildProcess& kernel) {
    kernel.Signal(SIGTERM);
    const int status = kernel.WaitForExit(kLong);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  SigningTest::SigningRoot root_;
};

// The kernel answers "not ready" until its ready time (the daemon asks every 2 s; how often it asks
// before then depends on how fast it starts), then ready: one line for each answer, then the core
// starts, the statistics service answers, and SIGTERM stops everything in order with exit status 0.
TEST_F(MorvekdProcess, StartsAfterTheKernelIsReadyAndStopsOnSigterm) {
  auto kernel = StartKernel(3000);
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Started the XPC Service", kLong)) << daemon->Output();
  // The daemon asks no more once it has its ready answer: the kernel's count of not-ready answers is final.
  const int notReady = Count(*daemon, "Kernel event bus not ready yet");
  EXPECT_TRUE(kernel->WaitForLine("qvkernsim: answered not ready " + std::to_string(notReady) + " times", kLong))
      << kernel->Output() << daemon->Output();
  EXPECT_TRUE(daemon->Saw("Kernel event bus ready"));
  EXPECT_TRUE(daemon->Saw("Bootstrapping morvekd"));
  EXPECT_TRUE(daemon->Saw("Entering run loop."));

  ChildProcess stats({kStatsClient}, Environment());
  ASSERT_TRUE(WIFEXITED(stats.WaitForExit(kLong)));
  // The signed client is served: the cloud communication component's text, then the bus bridge's.
  const std::string text = stats.Output();
  EXPECT_TRUE(text.starts_with("Cloud Info\n")) << text;
  EXPECT_NE(text.find("\nBus Bridge "), std::string::npos) << text;

  daemon->Signal(SIGTERM);
  const int status = daemon->WaitForExit(kLong);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon->Output();
  // The shutdown lines come in order and "Shutdown complete." is the last line; components that are
  // stopping (the cloud session ending its connection attempt, say) may log between them.
  const auto& lines = daemon->lines();
  auto at = lines.begin();
  for (const auto& expected : kShutdownLines) {
    at = std::find(at, lines.end(), expected);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << expected << "\n" << daemon->Output();
  }
  EXPECT_EQ(lines.back(), kShutdownLines.back()) << daemon->Output();
  StopKernel(*kernel);
}

TEST_F(MorvekdProcess, SigtermWhileWaitingForTheKernelEndsItByTheSignal) {
  auto kernel = StartKernel(600000);
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Kernel event bus not ready yet", kLong)) << daemon->Output();
  daemon->Signal(SIGTERM);
  const int status = daemon->WaitForExit(kLong);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  for (const auto& line : kShutdownLines) EXPECT_FALSE(daemon->Saw(line)) << line;
  StopKernel(*kernel);
}

// Without a kernel service at all the daemon keeps asking; it starts as soon as the service appears.
TEST_F(MorvekdProcess, WaitsForTheKernelsUserClientToAppear) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Kernel User client not ready yet", kLong)) << daemon->Output();
  auto kernel = StartKernel(0);
  ASSERT_TRUE(daemon->WaitForLine("Started the XPC Service", kLong)) << daemon->Output();
  daemon->Signal(SIGTERM);
  const int status = daemon->WaitForExit(kLong);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  StopKernel(*kernel);
}

// The kernel is ready but the core refuses the embedded configuration: the daemon logs the failure and
// ends at once with status 1, without running its loop, serving statistics or any shutdown step.
TEST_F(MorvekdProcess, ACoreThatDoesNotStartEndsTheProcessWithStatusOne) {
  auto kernel = StartKernel(0);
  ChildProcess daemon({kMorvekdRefusedConfiguration}, Environment());
  const int status = daemon.WaitForExit(kLong);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << daemon.Output();
  EXPECT_TRUE(daemon.Saw("Kernel event bus ready")) << daemon.Output();
  ASSERT_FALSE(daemon.lines().empty());
  EXPECT_EQ(daemon.lines().back(), "User space event bus failed to start") << daemon.Output();
  EXPECT_FALSE(daemon.Saw("Entering run loop."));
  EXPECT_FALSE(daemon.Saw("Started the XPC Service"));
  for (const auto& line : kShutdownLines) EXPECT_FALSE(daemon.Saw(line)) << line;
  StopKernel(*kernel);
}

}  // namespace

namespace {

// SIGTERM while the kernel feeds events and clients keep calling the statistics service: the daemon still
// stops in order with status 0 (its service threads are joined before the process's objects go).
class MorvekdProcessConcurrency : public MorvekdProcess {
 protected:
  // The simulator, feeding the bus bridge and the cloud queue without pause.
  std::unique_ptr<ChildProcess> StartBusyKernel() {
    auto kernel = std::make_unique<ChildProcess>(
        std::vector<std::string>{kKernelSimulator, "--bridge-generate", "0", "--telemetry-every-ms", "1"},
        Environment());
    EXPECT_TRUE(kernel->WaitForLine("qvkernsim: published MorvekAgent under " + root_.path(), kLong));
    return kernel;
  }
};

// The state letter of process `pid` ('T' when stopped by a signal), or 0 when it cannot be read.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '\0';
}

TEST_F(MorvekdProcessConcurrency, SigtermWhileClientsCallEndsWithStatusZero) {
  auto kernel = StartBusyKernel();
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Started the XPC Service", kLong)) << daemon->Output();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        ChildProcess stats({kStatsClient, "--timeout-ms", "5000"}, Environment());
        const int status = stats.WaitForExit(kLong);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) answered.fetch_add(1);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (answered.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(answered.load(), 8) << "the clients were answered while the daemon ran";
  daemon->Signal(SIGTERM);
  const int status = daemon->WaitForExit(kLong);
  stop.store(true);
  for (auto& client : clients) client.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon->Output();
  EXPECT_TRUE(daemon->Saw("Shutdown complete."));
  StopKernel(*kernel);
}

// SIGTERM while the kernel side is paused in the middle of its traffic: calls to it are under way and
// more queue behind them, yet the daemon stops in order with status 0 while the kernel is still paused
// (the calls of the stop get a short grace, then are given up), instead of waiting on each call's own
// time-out in turn.
TEST_F(MorvekdProcessConcurrency, SigtermWhileTheKernelIsPausedEndsWithoutIt) {
  auto kernel = StartBusyKernel();
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Started the XPC Service", kLong)) << daemon->Output();
  kernel->Signal(SIGSTOP);
  const auto paused = std::chrono::steady_clock::now() + kLong;
  while (ProcessState(kernel->pid()) != 'T' && std::chrono::steady_clock::now() < paused) std::this_thread::yield();
  ASSERT_EQ(ProcessState(kernel->pid()), 'T');
  daemon->Signal(SIGTERM);
  const int status = daemon->WaitForExit(kLong);
  EXPECT_EQ(ProcessState(kernel->pid()), 'T') << "the kernel went on while the daemon stopped";
  kernel->Signal(SIGCONT);
  ASSERT_NE(status, -1) << "the daemon waited on the paused kernel\n" << daemon->Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << daemon->Output();
  EXPECT_TRUE(daemon->Saw("Shutdown complete.")) << daemon->Output();
  StopKernel(*kernel);
}

}  // namespace

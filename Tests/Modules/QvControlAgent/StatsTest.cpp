// The statistics client against a service under a temporary root (in-process, on a manual clock), and
// "morvekctl stats" as a process against the real daemon, a stand-in service and no service at all.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "Modules/QvControlAgent/Stats/Service.h"
#include "Platform/Xpc/Xpc.h"
#include "Source/Morvekd/Service/MorvekServiceProtocol.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"
#include "Tests/Platform/Xpc/StalledService.h"
#include "Tests/Source/Morvekd/ChildProcess.h"

namespace QvControlAgent {
namespace {

using namespace std::chrono_literals;
using ToolTest::Outcome;
using ToolTest::RunTool;

constexpr std::uint64_t kWait = Platform::TicksFromSeconds(10);
const std::string kNoServiceLine =
    "XPC connection error: Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\" "
    "UserInfo={Detail=Connection to service named com.quorvantine.morvekd.Service, Function=statisticsWithReply:}\n";

// The daemon's service as a test plays it: answers statisticsWithReply: with `text`, after `Release`
// when `holdReply` is set; refuses every client when `refuse` is set.
class StandInService : public Platform::Xpc::ExportedObject, public Platform::Xpc::ListenerDelegate {
 public:
  explicit StandInService(std::string text) : text_(std::move(text)) {}
  ~StandInService() override { Stop(); }

  void Start() {
    listener_ = Platform::Xpc::Listener::initWithMachServiceName(std::string(Morvekd::kMorvekServiceName));
    listener_->setDelegate(this);
    ASSERT_TRUE(listener_->resume());
  }
  void Stop() {
    Release();
    if (listener_) listener_->invalidate();
    listener_.reset();
  }
  bool Call(std::string_view selector, const std::function<void(std::string)>& reply) override {
    if (selector != Morvekd::kStatisticsSelector) return false;
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdReply || released_; });
    reply(text_);
    return true;
  }
  bool shouldAcceptNewConnection(Platform::Xpc::Listener&,
                                 const std::shared_ptr<Platform::Xpc::Connection>& connection) override {
    if (refuse) return false;
    connection->setExportedObject(std::shared_ptr<Platform::Xpc::ExportedObject>(this, [](auto*) {}));
    connection->resume();
    return true;
  }
  bool WaitForCall() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ > 0; });
  }
  void Release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  bool holdReply = false;
  bool refuse = false;

 private:
  std::string text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool released_ = false;
  std::shared_ptr<Platform::Xpc::Listener> listener_;
};

// The lines the client wrote for connection errors.
class ErrorOutput {
 public:
  ErrorOutput() : file_(std::tmpfile()) {}
  ~ErrorOutput() { std::fclose(file_); }
  std::FILE* file() const { return file_; }
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) text += static_cast<char>(c);
    return text;
  }
  // The text once it is not empty (bounded in real time).
  std::string WaitForText() const {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while ((text = Text()).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return text;
  }

 private:
  std::FILE* file_;
};

class StatsClientConcurrency : public ToolTest::LoggedTest {
 protected:
  ToolTest::ToolRoot root_;
  ErrorOutput errors_;
};

TEST_F(StatsClientConcurrency, TheDaemonsTextIsTheAnswerAlsoWhenEmpty) {
  for (const std::string& text : {std::string("Cloud Info\nConnects: 1\n"), std::string()}) {
    StandInService service(text);
    service.Start();
    Service client(errors_.file());
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.statistics(), std::make_pair(true, text));
    client.invalidate();
    EXPECT_EQ(errors_.Text(), "");
  }
}

// Without a service the error line comes at once; the answer is given up exactly 10 s later, not before.
TEST_F(StatsClientConcurrency, WithoutTheDaemonTheErrorLineComesAndTheWaitEndsAfterTenSeconds) {
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock installed(clock);
  Service client(errors_.file());
  ASSERT_TRUE(client.connect()) << "the connection is only tried by the call";
  auto statistics = std::async(std::launch::async, [&] { return client.statistics(); });
  ASSERT_TRUE(clock.WaitForWaitersFor(1, 10'000));
  EXPECT_EQ(errors_.WaitForText(), kNoServiceLine);
  clock.Advance(kWait - 1);
  ASSERT_TRUE(clock.WaitForWaitersFor(1, 10'000));
  EXPECT_EQ(statistics.wait_for(0s), std::future_status::timeout) << "gave up before 10 s";
  clock.Advance(1);
  ASSERT_EQ(statistics.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(statistics.get(), std::make_pair(false, std::string("Failed to connect with daemon")));
  client.invalidate();
}

// The answer comes after the wait has ended: the call has returned its time-out, and the late reply lands
// in state the reply block owns (a reply that wrote into the returned call's frame is what AddressSanitizer
// reports here), and is dropped.
TEST_F(StatsClientConcurrency, AnAnswerAfterTheWaitIsDroppedWithoutTouchingTheReturnedCall) {
  StandInService service("late text");
  service.holdReply = true;
  service.Start();
  Platform::ManualClock clock;
  Platform::ScopedCurrentClock installed(clock);
  Service client(errors_.file());
  ASSERT_TRUE(client.connect());
  auto statistics = std::async(std::launch::async, [&] { return client.statistics(); });
  ASSERT_TRUE(service.WaitForCall());
  ASSERT_TRUE(clock.WaitForWaitersFor(1, 10'000));
  clock.Advance(kWait);
  ASSERT_EQ(statistics.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(statistics.get(), std::make_pair(false, std::string("Failed to connect with daemon")));

  service.Release();
  const std::string dropped = "The daemon's statistics arrived after the wait had ended; dropped";
  const auto limit = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < limit) {
    for (const auto& line : Logged(QVMLogFlagDebug)) seen |= line == dropped;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(seen);
  client.invalidate();
  EXPECT_EQ(errors_.Text(), "");
}

class StatsProcess : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "/Library/Preferences/Logging/Subsystems"); }
  ToolTest::ToolRoot root_;
};

TEST_F(StatsProcess, AnswersOfAStandInServiceArePrintedUnchanged) {
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
    bool refuse;
    std::string standardOutput;
    std::string standardError;
    int status;
  };
  const std::string reset =
      "XPC connection error: Error Domain=NSPOSIXErrorDomain Code=104 \"Connection reset by peer\" "
      "UserInfo={Detail=Connection to service named com.quorvantine.morvekd.Service, Function=statisticsWithReply:}\n";
  const Case cases[] = {
      {{"stats"}, "Cloud Info\n  a\tb", false, "Cloud Info\n  a\tb\n", "", 0},
      {{"stats", "extra", "words"}, "Cloud Info", false, "Cloud Info\n", "", 0},
      {{"stats"}, "", false, "\n", "", 0},
      {{"stats"}, "refused", true, reset, "Error: Error while accessing Morvek service\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standardOutput);
    StandInService service(c.text);
    service.refuse = c.refuse;
    service.Start();
    // An answer that comes at once gets the whole wait (10 s): a shortened one ran out on a loaded
    // machine before the tool had started and heard back. The refused call waits it out, so shortened.
    const Outcome outcome =
        RunTool(root_, c.arguments,
                c.refuse ? std::vector<std::string>{"MORVEKCTL_STATS_WAIT_MS=2000"} : std::vector<std::string>{});
    EXPECT_EQ(outcome.standardOutput, c.standardOutput);
    EXPECT_EQ(outcome.standardError, c.standardError);
    EXPECT_EQ(outcome.status, c.status);
  }
}

TEST_F(StatsProcess, WithoutTheDaemonTheErrorLineAndStatsErrorAfterTheWait) {
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = RunTool(root_, {"stats"}, {"MORVEKCTL_STATS_WAIT_MS=500"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms) << "the wait was not kept";
  EXPECT_EQ(outcome.standardOutput, kNoServiceLine);
  EXPECT_EQ(outcome.standardError, "Error: Error while accessing Morvek service\n");
  EXPECT_EQ(outcome.status, 1);
}

// A daemon that has stopped accepting, its queue of pending clients full: the command still ends after
// its wait (a connect that blocked for good kept the connection's queue, and with it the tool, alive).
TEST_F(StatsProcess, ADaemonThatNeverAcceptsEndsTheCommandAfterTheWait) {
  StalledService service(Morvekd::kMorvekServiceName);
  ASSERT_TRUE(service.Full());
  Platform::Process::Options options;
  options.timeoutTicks = Platform::TicksFromSeconds(20);
  auto result = Platform::Process::Run(
      {"env", "QV_ROOT=" + root_.path(), "MORVEKCTL_STATS_WAIT_MS=300", ToolTest::kTool, "stats"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->timedOut) << "the command did not end";
  EXPECT_EQ(result->exitStatus, 1);
  EXPECT_EQ(result->standardError, "Error: Error while accessing Morvek service\n");
}

// The real daemon, started against the kernel simulator, serves the signed tool.
TEST_F(StatsProcess, TheRunningDaemonsStatisticsAreShown) {
  const std::string anchor = root_ / "/Library/QV/CodeSigning/TrustAnchor.pem";
  std::filesystem::create_directories(std::filesystem::path(anchor).parent_path());
  std::filesystem::copy_file(QV_SOURCE_DIR "/Tests/Fixtures/CodeSigning/anchor.pem", anchor);
  const std::vector<std::string> environment{"QV_ROOT=" + root_.path(), "MORVEKD_LOG_LEVEL=15", "MORVEKD_LOG_TTY=1"};
  ChildProcess kernel({QV_BINARY_DIR "/Tools/qvkernsim/qvkernsim", "--ready-delay-ms", "0"}, environment);
  ASSERT_TRUE(kernel.WaitForLine("qvkernsim: published MorvekAgent under " + root_.path(), 60s)) << kernel.Output();
  ChildProcess daemon({QV_BINARY_DIR "/Source/Morvekd/morvekd"}, environment);
  ASSERT_TRUE(daemon.WaitForLine("Started the XPC Service", 60s)) << daemon.Output();

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"stats"}, {"stats", "more", "words"}}) {
    const Outcome outcome = RunTool(root_, arguments);
    EXPECT_TRUE(outcome.standardOutput.starts_with("Cloud Info\n")) << outcome.standardOutput;
    EXPECT_NE(outcome.standardOutput.find("\nBus Bridge "), std::string::npos) << outcome.standardOutput;
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.status, 0);
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(60s), 0) << daemon.Output();
  kernel.Signal(SIGTERM);
  EXPECT_EQ(kernel.WaitForExit(60s), 0) << kernel.Output();
}

}  // namespace
}  // namespace QvControlAgent

#include "Platform/Process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Root/Root.h"
#include "Tests/Source/Core/Files/TempDir.h"

// Every kill(2) of this test program passes through here and is recorded. A signal to every process
// (-1), to init or its group (1) or to our own group (0) is refused instead of sent, so a regression
// cannot take down the session that runs the tests.
namespace {
std::mutex gKillLock;
std::vector<pid_t> gKillTargets;
}  // namespace

extern "C" int kill(pid_t pid, int signo) {
  {
    std::lock_guard guard(gKillLock);
    gKillTargets.push_back(pid);
  }
  if (pid >= -1 && pid <= 1) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(syscall(SYS_kill, pid, signo));
}

namespace {

namespace fs = std::filesystem;
using Platform::Process::Child;
using Platform::Process::Options;
using Platform::Process::ProcessError;
using Platform::Process::Result;
namespace process = Platform::Process;

// Every test child gets a real-time limit, so a fault fails the test instead of hanging it.
Options Limited(Options options = {}) {
  if (options.timeoutTicks == Platform::kForever) options.timeoutTicks = Platform::TicksFromSeconds(30);
  return options;
}

Result Shell(const std::string& script, Options options = {}) {
  auto result = process::Run({"sh", "-c", script}, Limited(options));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return result.value_or(Result{});
}

TEST(Process, ExitStatusOrTerminatingSignal) {
  struct Case {
    const char* script;
    int exitStatus;
    int signal;
  };
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},  // the child does not inherit a blocked or ignored SIGTERM
  };
  for (const Case& c : cases) {
    Result r = Shell(c.script);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.script;
    EXPECT_EQ(r.terminatingSignal, c.signal) << c.script;
    EXPECT_EQ(r.Succeeded(), c.exitStatus == 0) << c.script;
    EXPECT_FALSE(r.timedOut) << c.script;
  }
}

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  // 300 KB to stderr first, then to stdout: a reader that waits on one pipe while the other fills
  // would block both sides forever.
  Result r = Shell(
      "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; "
      "head -c 100000 /dev/zero | tr '\\0' E >&2");
  EXPECT_TRUE(r.Succeeded());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.standardOutput, std::string(300000, 'o'));
  EXPECT_EQ(r.standardError, std::string(300000, 'e') + std::string(100000, 'E'));
  EXPECT_FALSE(r.outputTruncated);
}

TEST(Process, KeepsAtMostTheCaptureLimitAndStillDrainsTheRest) {
  Options options;
  options.maxCaptureBytes = 1000;
  Result r = Shell("head -c 200000 /dev/zero | tr '\\0' x", options);
  EXPECT_TRUE(r.Succeeded());  // the writer was not cut off by a closed pipe
  EXPECT_EQ(r.standardOutput, std::string(1000, 'x'));
  EXPECT_TRUE(r.outputTruncated);
}

TEST(Process, StandardInputIsDevNullAndTheChildLeadsItsOwnGroup) {
  Result r = Shell("cat; echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"");
  ASSERT_TRUE(r.Succeeded());
  std::string pid = r.standardOutput.substr(0, r.standardOutput.find(' '));
  EXPECT_EQ(r.standardOutput, pid + " " + pid + "\n");  // pgid == pid
}

TEST(Process, WorkingDirectoryAndSpawnErrors) {
  TempDir dir;
  Options options;
  options.workingDirectory = dir.path();
  Result r = Shell("pwd", options);
  EXPECT_EQ(r.standardOutput, fs::canonical(dir.path()).string() + "\n");

  struct Case {
    std::vector<std::string> argv;
    std::string workingDirectory;
    int error;
  };
  const Case cases[] = {
      {{}, "", EINVAL},
      {{""}, "", EINVAL},
      {{"qv-no-such-program-anywhere"}, "", ENOENT},
      {{"/qv/no/such/program"}, "", ENOENT},
      {{"sh", "-c", "true"}, dir.path() + "/missing", ENOENT},
  };
  for (const Case& c : cases) {
    Options o;
    o.workingDirectory = c.workingDirectory;
    auto result = process::Run(c.argv, o);
    ASSERT_FALSE(result.has_value()) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_EQ(result.error().stage, ProcessError::Stage::spawn) << result.error().message;
    EXPECT_EQ(result.error().error, c.error) << result.error().message;
    EXPECT_FALSE(result.error().message.empty());
  }
}

// With standardOutputFd, the child's standard output goes to that descriptor (a close-on-exec one, as
// callers open them); nothing is captured, and the descriptor stays the caller's.
TEST(Process, StandardOutputCanGoToADescriptorOfTheCaller) {
  TempDir dir;
  const std::string file = dir.path() + "/out";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Options options;
  options.captureOutput = false;
  options.standardOutputFd = fd;
  Result r = Shell("echo one; echo two >&2; exit 3", options);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.standardOutput, "");
  EXPECT_EQ(r.standardError, "") << "standard error stays the caller's";
  ASSERT_EQ(write(fd, "caller\n", 7), 7) << "the caller's descriptor is still open";
  close(fd);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "one\ncaller\n");
}

// A descriptor the caller left inheritable does not reach the child, which has its three standard
// streams only, with captured output and without.
TEST(Process, ChildHasOnlyItsStandardStreams) {
  TempDir dir;
  const std::string marker = dir.path() + "/inheritable";
  const int leaky = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  ASSERT_GE(leaky, 0);
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture);
    const std::string listing = dir.path() + "/fds";
    Options options;
    options.captureOutput = capture;
    // (The directory descriptor the glob used is gone by the time readlink looks: its failure is ignored.)
    Result r = Shell("readlink /proc/$$/fd/* > '" + listing + "' 2>/dev/null; true", options);
    ASSERT_TRUE(r.Succeeded()) << r.standardError;
    std::ifstream in(listing);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(listing), std::string::npos) << text;  // the listing saw the shell's descriptors
    EXPECT_EQ(text.find("inheritable"), std::string::npos) << text;
  }
  close(leaky);
}

TEST(Process, AbsoluteProgramPathsLiveUnderTheRoot) {
  TempDir root;
  fs::create_directories(root.path() + "/bin");
  const std::string stub = root.path() + "/bin/qvstub";
  {
    std::ofstream out(stub);
    out << "#!/bin/sh\necho \"stub $*\"\n";
  }
  fs::permissions(stub, fs::perms::owner_all);
  const std::string saved = Platform::RootPrefix();
  Platform::SetRootPrefix(root.path());
  auto result = process::Run({"/bin/qvstub", "load", "-v"}, Limited());
  Platform::SetRootPrefix(saved);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->standardOutput, "stub load -v\n");
}

TEST(Process, OverrunningChildGetsSigtermThenSigkill) {
  struct Case {
    const char* script;
    int signal;
  };
  const Case cases[] = {
      {"exec sleep 30", SIGTERM},
      {"trap '' TERM; exec sleep 30", SIGKILL},  // ignores SIGTERM: killed after the grace period
  };
  for (const Case& c : cases) {
    Options options;
    options.timeoutTicks = Platform::TicksFromMilliseconds(100);
    options.graceTicks = Platform::TicksFromMilliseconds(200);
    auto start = std::chrono::steady_clock::now();
    Result r = Shell(c.script, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut) << c.script;
    EXPECT_EQ(r.terminatingSignal, c.signal) << c.script;
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << c.script;
    if (c.signal == SIGKILL) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(300)) << c.script;
    }
  }
}

std::vector<pid_t> TakeKillTargets() {
  std::lock_guard guard(gKillLock);
  return std::exchange(gKillTargets, {});
}

// Lowers the descriptor limit and fills it, leaving `spare` descriptors free; restores both at the end.
class DescriptorExhaustion {
 public:
  explicit DescriptorExhaustion(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    close(probe);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe) + 32;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorExhaustion() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Out of descriptors, spawning fails at either pipe or succeeds, depending on how many are left.
// Whatever the outcome, no process other than a started child is signalled and nobody else's child
// is reaped: a bystander child still gets its own exit status.
TEST(Process, DescriptorExhaustionSignalsAndReapsOnlyStartedChildren) {
  bool sawFailure = false, sawStart = false;
  for (int spare = 0; spare <= 6; ++spare) {
    SCOPED_TRACE(spare);
    auto bystander = Child::Spawn({"sh", "-c", "exit 7"}, Limited());
    ASSERT_TRUE(bystander.has_value()) << bystander.error().message;
    TakeKillTargets();
    std::expected<Result, ProcessError> outcome;
    pid_t started = -1;
    {
      DescriptorExhaustion exhaustion(spare);
      auto child = Child::Spawn({"sh", "-c", "exit 3"}, Limited());
      if (child.has_value()) {
        started = (*child)->Pid();
        outcome = (*child)->Wait();
      } else {
        outcome = std::unexpected(child.error());
      }
    }
    for (pid_t target : TakeKillTargets()) {
      EXPECT_TRUE(started > 1 && (target == started || target == -started)) << "signalled " << target;
    }
    if (started > 0) {
      sawStart = true;
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(outcome->exitStatus, 3);
    } else {
      sawFailure = true;
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().stage, ProcessError::Stage::spawn);
      EXPECT_EQ(outcome.error().error, EMFILE) << outcome.error().message;
    }
    auto own = (*bystander)->Wait();
    ASSERT_TRUE(own.has_value()) << own.error().message;
    EXPECT_EQ(own->exitStatus, 7);
  }
  EXPECT_TRUE(sawFailure && sawStart);
}

// Processes of group `pgid` that have not ended (zombies waiting for their reaper do not count).
int LiveMembersOf(pid_t pgid) {
  int live = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp ...: comm may hold blanks, so read after its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// On a time-out the shell dies of SIGTERM at once, but the background job it started ignores SIGTERM:
// the group is killed before the reap, without waiting out the grace period.
TEST(Process, TimeOutKillsTheWholeGroupAfterTheChildEnds) {
  Options options;
  options.timeoutTicks = Platform::TicksFromMilliseconds(100);
  options.graceTicks = Platform::TicksFromSeconds(20);
  auto start = std::chrono::steady_clock::now();
  auto child = Child::Spawn({"sh", "-c", "(trap '' TERM; exec sleep 30) & exec sleep 30"}, options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const pid_t group = (*child)->Pid();
  auto r = (*child)->Wait();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->terminatingSignal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // SIGKILL is delivered asynchronously: give the kernel a bounded moment to end the member.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (LiveMembersOf(group) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(LiveMembersOf(group), 0);
  kill(-group, SIGKILL);  // leaves nothing behind when the check failed
}

TEST(Process, DestroyingAnUnwaitedChildKillsAndReapsIt) {
  auto child = Child::Spawn({"sleep", "30"});
  ASSERT_TRUE(child.has_value());
  pid_t pid = (*child)->Pid();
  child->reset();
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped: no zombie left behind
}

// With SIGCHLD ignored the kernel reaps children itself and waitpid answers ECHILD: the end of the
// child is unknown, which must come back as an error, never as "exited 0". Run in a child process of
// the test, whose SIGCHLD disposition may be changed.
TEST(ProcessDeathTest, ChildWhoseEndCannotBeLearntIsAnError) {
  EXPECT_EXIT(
      {
        signal(SIGCHLD, SIG_IGN);
        for (const char* script : {"exit 0", "sleep 0.2; exit 0"}) {  // ends before and after the wait began
          auto r = process::Run({"sh", "-c", script}, Limited());
          if (r.has_value()) {
            std::fprintf(stderr, "reported as exited %d\n", r->exitStatus);
            std::_Exit(1);
          }
          if (r.error().stage != ProcessError::Stage::wait || r.error().error != ECHILD) {
            std::fprintf(stderr, "unexpected error: %s\n", r.error().message.c_str());
            std::_Exit(2);
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A daemon ignores SIGPIPE; the programs it runs must not inherit that (a pipeline such as
// "producer | head -1" relies on SIGPIPE to end its producer). The child's ignored-signal mask is read
// from its /proc status.
TEST(ProcessDeathTest, ChildrenDoNotInheritIgnoredSigpipe) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        auto r = process::Run({"sh", "-c", "grep '^SigIgn:' /proc/$$/status"}, Limited());
        if (!r.has_value() || !r->Succeeded()) std::_Exit(2);
        const unsigned long long ignored = std::strtoull(r->standardOutput.c_str() + 7, nullptr, 16);
        std::_Exit((ignored & (1ull << (SIGPIPE - 1))) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessConcurrency, TerminateFromAnotherThreadEndsTheWait) {
  auto child = Child::Spawn({"sh", "-c", "echo started; exec sleep 30"}, Limited());
  ASSERT_TRUE(child.has_value());
  std::thread stopper([&] { (*child)->Terminate(); });
  auto r = (*child)->Wait();
  stopper.join();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->terminatingSignal, SIGTERM);
  EXPECT_FALSE(r->timedOut);
  auto again = (*child)->Wait();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->terminatingSignal, SIGTERM);
}

TEST(ProcessConcurrency, ParallelRunsKeepTheirOutputApart) {
  // Pipes are close-on-exec: a child spawned by one thread never holds another's pipe open.
  constexpr int kThreads = 4;
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = process::Run({"sh", "-c", "printf '%s' \"$0\"", std::to_string(t)}, Limited());
        if (r) outputs[t] += r->standardOutput;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(outputs[t], std::string(5, static_cast<char>('0' + t)));
}

}  // namespace

namespace {

// Polling a running child: what a pipe holds now, up to a limit, and whether the child has ended,
// without waiting and without reaping.
TEST(Process, PollingReadsWhatIsThereUpToALimitAndSeesTheEndWithoutReaping) {
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto child = Child::Spawn({"sh", "-c", "printf 0123456789; printf e >&2; read line < \"$1\"", "sh", fifo}, Limited());
  ASSERT_TRUE(child.has_value());
  Child& c = **child;
  std::string out;
  bool drained = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    out += c.ReadAvailable(Child::Stream::output, 4 - out.size(), &drained);
  }
  EXPECT_EQ(out, "0123");
  EXPECT_FALSE(drained) << "the limit stopped the read";
  while (out.size() < 10 && std::chrono::steady_clock::now() < deadline) {
    out += c.ReadAvailable(Child::Stream::output, 100, &drained);
  }
  EXPECT_EQ(out, "0123456789");
  EXPECT_TRUE(drained);
  EXPECT_TRUE(c.Running());
  std::ofstream(fifo) << "\n";
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(c.Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(c.Running());
  auto result = c.Wait();
  ASSERT_TRUE(result.has_value()) << "still there to be reaped";
  EXPECT_EQ(result->standardError, "e") << "what the polls did not take is drained by Wait";
  EXPECT_EQ(c.ReadAvailable(Child::Stream::output, 100), "");
}

TEST(Process, DiscardedOutputNeitherBlocksNorReachesUs) {
  TempDir dir;
  const std::string seen = dir / "seen";
  Options options;
  options.captureOutput = false;
  options.discardOutput = true;
  auto result = process::Run(
      {"sh", "-c",
       "head -c 1000000 /dev/zero; echo gone >&2; "
       "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); printf '%s\\n%s\\n' \"$o\" \"$e\" > \"$1\"",
       "sh", seen},
      Limited(options));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Succeeded());
  std::ifstream in(seen);
  std::string out, err;
  std::getline(in, out);
  std::getline(in, err);
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
}

}  // namespace

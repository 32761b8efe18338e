// The command runner against real zsh children: arguments, pipes, completion, idle counts, the
// process group's end, and the child's standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Root/Root.h"
#include "Source/Actors/RemoteResponse/CommandGroups.h"
#include "Source/Actors/RemoteResponse/RTRTask.h"
#include "Source/Actors/RemoteResponse/RemoteResponseActor.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/Actors/RemoteResponse/TaskSupport.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/InotifyRace.h"

namespace {

using namespace RemoteResponseTest;

// Runs `command` to completion in `directory` and gives what all polls read and the last result.
struct Finished {
  std::string out, err;
  RTRResult result;
  int polls = 0;
};
Finished RunToEnd(const std::string& command, std::vector<std::string> args = {}, const std::string& directory = "/") {
  RTRTask task(directory, command, std::move(args));
  Finished finished;
  finished.result = RTRResult::init();
  EXPECT_TRUE(task.run());
  Polled polled;
  EXPECT_TRUE(PollUntil(task, finished.result, polled, [](const RTRResult& r) { return r.taskProcessingCompleted; }));
  finished.out = polled.out;
  finished.err = polled.err;
  finished.polls = polled.polls;
  return finished;
}

TEST(RTRTaskTest, TheShellRunsTheCommandWithLineFeedsItsOwnPathAsNameAndTheArgumentsAsParameters) {
  const RTRTask built("/", "a\r\nb\rc\r\n", {"x y", "z"});
  EXPECT_EQ(built.arguments(), (std::vector<std::string>{"-c", "a\nb\rc\n", "/bin/zsh", "x y", "z"}))
      << "CR LF becomes LF, a lone CR stays";

  const Finished lines = RunToEnd("print -r -- one\r\nprint -r -- two\r\nprint -rn -- 'a\rb'");
  EXPECT_EQ(lines.out, "one\ntwo\na\rb");

  const Finished params = RunToEnd(R"(print -r -- "$0|$#|$1|$2")", {"x y", "$(touch /nonexistent)"});
  EXPECT_EQ(params.out, "/bin/zsh|2|x y|$(touch /nonexistent)\n") << "arguments are data, never shell text";
}

TEST(RTRTaskTest, AnEndedChildIsCompleteInThePollThatReadsItsShortOutputWithItsExitStatus) {
  TempDir dir;
  RTRTask task(dir.path(), "print -r -- $PWD; print -u2 oops; exit 3", {});
  ASSERT_TRUE(task.run());
  ASSERT_TRUE(WaitForEnd(task.pid()));
  RTRResult result = RTRResult::init();
  task.getCurrentStatus(result);
  EXPECT_TRUE(result.taskProcessingCompleted);
  EXPECT_EQ(result.terminationStatus, 3);
  EXPECT_EQ(result.stdOut, std::filesystem::canonical(dir.path()).string() + "\n") << "runs in its directory";
  EXPECT_EQ(result.stdErr, "oops\n");
  EXPECT_EQ(result.idleIterations, 0u);
  EXPECT_EQ(result.totalOutputSize, static_cast<std::int64_t>(result.stdOut.size() + 5));

  // Nothing left: a further poll reads nothing and counts as idle.
  task.getCurrentStatus(result);
  EXPECT_TRUE(result.stdOut.empty());
  EXPECT_EQ(result.idleIterations, 1u);
}

TEST(RTRTaskTest, ABurstLeftInThePipesIsDrainedBeforeCompletion) {
  // 60000 characters fit the pipe, so the child has ended before the first poll; no poll may take them
  // all, and completion waits for a poll that read at most 4095.
  RTRTask task("/", "printf 'x%.0s' {1..60000}", {});
  ASSERT_TRUE(task.run());
  ASSERT_TRUE(WaitForEnd(task.pid()));
  RTRResult result = RTRResult::init();
  std::string out;
  int polls = 0;
  while (!result.taskProcessingCompleted && polls < 100) {
    task.getCurrentStatus(result);
    ++polls;
    EXPECT_LE(result.stdOut.size(), RTRTask::kMaxReadBytes);
    if (result.taskProcessingCompleted) {
      EXPECT_LE(static_cast<std::int64_t>(result.stdOut.size()), RTRTask::kMaxCompletingCharacters);
    }
    out += result.stdOut;
  }
  EXPECT_TRUE(result.taskProcessingCompleted);
  EXPECT_GE(polls, 5);
  EXPECT_EQ(out, std::string(60000, 'x'));
  EXPECT_EQ(result.totalOutputSize, 60000);
}

TEST(RTRTaskTest, OutputLargerThanThePipeFlowsWhileTheChildRunsAndNothingIsLost) {
  const Finished finished = RunToEnd("printf 'y%.0s' {1..300000}; print -u2 -- end");
  EXPECT_EQ(finished.out, std::string(300000, 'y'));
  EXPECT_EQ(finished.err, "end\n");
  EXPECT_EQ(finished.result.totalOutputSize, 300004);
  EXPECT_EQ(finished.result.terminationStatus, 0);
}

TEST(RTRTaskTest, SilentPollsCountUpAndOutputResetsTheCount) {
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RTRTask task("/", "read -r line < $1; print -r -- $line; sleep 300", {fifo});
  ASSERT_TRUE(task.run());
  RTRResult result = RTRResult::init();
  task.getCurrentStatus(result);
  task.getCurrentStatus(result);
  EXPECT_EQ(result.idleIterations, 2u);
  EXPECT_FALSE(result.taskProcessingCompleted);
  std::ofstream(fifo) << "hi\n";
  Polled polled;
  ASSERT_TRUE(PollUntil(task, result, polled, [](const RTRResult& r) { return !r.stdOut.empty(); }));
  EXPECT_EQ(result.stdOut, "hi\n");
  EXPECT_EQ(result.idleIterations, 0u);
  task.getCurrentStatus(result);
  EXPECT_EQ(result.idleIterations, 1u);
  EXPECT_TRUE(task.isRunning());
  EXPECT_EQ(task.terminate(), SIGTERM) << "a child ended by a signal reports the signal";
  EXPECT_FALSE(task.isRunning());
}

TEST(RTRTaskTest, ACharacterSplitAcrossReadsArrivesWholeAndCountsOnce) {
  TempDir dir;
  const std::string fifo = dir / "go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // "a", the first two bytes of the euro sign; later its last byte and "x".
  RTRTask task("/", R"(printf 'a\342\202'; read -r line < $1; printf '\254x')", {fifo});
  ASSERT_TRUE(task.run());
  RTRResult result = RTRResult::init();
  Polled polled;
  ASSERT_TRUE(PollUntil(task, result, polled, [](const RTRResult& r) { return !r.stdOut.empty(); }));
  EXPECT_EQ(result.stdOut, "a") << "the cut character waits for its last byte";
  EXPECT_EQ(result.totalOutputSize, 1);
  std::ofstream(fifo) << "\n";
  ASSERT_TRUE(PollUntil(task, result, polled, [](const RTRResult& r) { return r.taskProcessingCompleted; }));
  EXPECT_EQ(polled.out,
            "a\xE2\x82\xAC"
            "x");
  EXPECT_EQ(result.totalOutputSize, 3) << "a, the euro sign, x";
}

TEST(RTRTaskTest, TerminateEndsTheWholeProcessGroupEvenWhenItIgnoresSigterm) {
  // The shell and its background job both ignore SIGTERM; the grace time then ends in SIGKILL.
  RTRTask task("/", "trap '' TERM; sleep 300 & print -r -- $!; while :; do sleep 0.05; done", {},
               RTRTask::Output::piped, Platform::TicksFromMilliseconds(100));
  ASSERT_TRUE(task.run());
  RTRResult result = RTRResult::init();
  Polled polled;
  ASSERT_TRUE(
      PollUntil(task, result, polled, [&](const RTRResult&) { return polled.out.find('\n') != std::string::npos; }));
  const pid_t job = static_cast<pid_t>(std::stol(polled.out));
  ASSERT_TRUE(ProcessAlive(job));
  const pid_t shell = task.pid();
  EXPECT_EQ(task.terminate(), SIGKILL);
  EXPECT_FALSE(task.isRunning());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(job); })) << "the background job went with its group";
  EXPECT_FALSE(ProcessAlive(shell));
}

TEST(RTRTaskTest, TerminateEndsAHundredBackgroundJobsThatIgnoreSigterm) {
  RTRTask task("/", "for i in {1..100}; do (trap '' TERM; sleep 300) & print -r -- $!; done; print end; wait", {},
               RTRTask::Output::piped, Platform::TicksFromMilliseconds(100));
  ASSERT_TRUE(task.run());
  RTRResult result = RTRResult::init();
  Polled polled;
  ASSERT_TRUE(
      PollUntil(task, result, polled, [&](const RTRResult&) { return polled.out.find("end\n") != std::string::npos; }));
  std::vector<pid_t> jobs;
  std::istringstream lines(polled.out);
  for (std::string line; std::getline(lines, line) && line != "end";) jobs.push_back(std::stoi(line));
  ASSERT_EQ(jobs.size(), 100u);
  task.terminate();
  EXPECT_FALSE(task.isRunning());
  for (const pid_t job : jobs) {
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(job); })) << "job " << job << " outlived the command";
  }
}

TEST(RTRTaskTest, AJobLeftHoldingThePipesDoesNotKeepTheCommandFromCompleting) {
  // The shell ends; its background job still holds both pipes open and never writes.
  RTRTask task("/", "sleep 300 & print -r -- $!", {});
  ASSERT_TRUE(task.run());
  RTRResult result = RTRResult::init();
  Polled polled;
  ASSERT_TRUE(PollUntil(task, result, polled, [](const RTRResult& r) { return r.taskProcessingCompleted; }));
  EXPECT_EQ(result.terminationStatus, 0);
  ASSERT_FALSE(polled.out.empty());
  kill(static_cast<pid_t>(std::stol(polled.out)), SIGKILL);
}

// A program (forked here) starts a command with a background job, tells us their ids and ends while
// the command runs, by exiting or killed with SIGKILL: the command's own process group would outlive
// it, were it not killed. The ids of the command's shell and job, or nothing.
struct LeftCommand {
  pid_t shell = 0, job = 0;
};
enum class ProgramEnd : std::uint8_t { exits, killed };
std::optional<LeftCommand> ProgramLeavingACommand(ProgramEnd end) {
  int ids[2];
  if (pipe(ids) != 0) return std::nullopt;
  const pid_t program = fork();
  if (program < 0) return std::nullopt;
  if (program == 0) {
    close(ids[0]);
    RTRTask task("/", "sleep 300 & print -rn -- $!; wait", {});
    if (!task.run()) std::_Exit(2);
    RTRResult result = RTRResult::init();
    Polled polled;
    if (!PollUntil(task, result, polled, [&](const RTRResult&) { return !polled.out.empty(); })) std::_Exit(3);
    const std::string message = std::to_string(task.pid()) + " " + polled.out;
    if (write(ids[1], message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::_Exit(4);
    if (end == ProgramEnd::killed) raise(SIGKILL);
    std::exit(0);
  }
  close(ids[1]);
  char buffer[64] = {};
  const ssize_t got = read(ids[0], buffer, sizeof buffer - 1);
  close(ids[0]);
  int status = 0;
  EXPECT_EQ(waitpid(program, &status, 0), program);
  LeftCommand left;
  if (got <= 0 || std::sscanf(buffer, "%d %d", &left.shell, &left.job) != 2) {
    ADD_FAILURE() << "the program ended with " << status;
    return std::nullopt;
  }
  return left;
}

TEST(RTRTaskTest, CommandsStillRunningWhenTheProgramExitsEndWithIt) {
  const auto left = ProgramLeavingACommand(ProgramEnd::exits);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(left->shell) && !ProcessAlive(left->job); }));
}

TEST(RTRTaskTest, CommandsOfAProgramKilledWithSigkillAreEndedAtTheNextStart) {
  // No exit handler of the killed program runs. The next start ends what it left, and only that: a
  // command of a program still running stays.
  TemporaryRoot root;
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_symlink("/bin/zsh", root / "bin/zsh");
  const auto left = ProgramLeavingACommand(ProgramEnd::killed);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(ProcessAlive(left->shell) && ProcessAlive(left->job)) << "nothing of the killed program ended them";
  // Started here after the fork, so the killed program never knew of it.
  RTRTask own("/", "print -rn -- started; sleep 300", {});
  ASSERT_TRUE(own.run());
  RTRResult ownResult = RTRResult::init();
  Polled ownPolled;
  ASSERT_TRUE(PollUntil(own, ownResult, ownPolled, [&](const RTRResult&) { return !ownPolled.out.empty(); }));
  // The next start is the actor's creation: it ends what killed programs left before it runs anything.
  const auto actor = RemoteResponseActor::initWithContext(nullptr);
  const bool ended = Eventually([&] { return !ProcessAlive(left->shell) && !ProcessAlive(left->job); });
  if (!ended) kill(-left->shell, SIGKILL);
  EXPECT_TRUE(ended) << "the command outlived the program";
  EXPECT_TRUE(own.isRunning()) << "a command of a running program was ended";
  own.terminate();
}

TEST(RTRTaskTest, TheRunningCommandsAreListedUnderTheTestsRootOnly) {
  // A test run as root writes nothing under the machine's own system folders.
  ASSERT_NE(Platform::RootPrefix(), "/") << "the tests run under the machine's root";
  const std::filesystem::path lists = Platform::SystemPath("/var/run/morvekd-rtr");
  RTRTask task("/", "print -rn -- started; sleep 300", {});
  ASSERT_TRUE(task.run());
  RTRResult result = RTRResult::init();
  Polled polled;
  ASSERT_TRUE(PollUntil(task, result, polled, [&](const RTRResult&) { return !polled.out.empty(); }));
  EXPECT_FALSE(std::filesystem::is_empty(lists));
  task.terminate();
  EXPECT_TRUE(std::filesystem::is_empty(lists));
}

// The start time of process `pid` in clock ticks after boot, as /proc gives it.
unsigned long long StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return std::stoull(field);
  }
  return 0;
}

// A process in a group of its own, as a command left by an ended daemon would be; and what ended it.
class GroupLeader {
 public:
  GroupLeader() {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (;;) pause();
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~GroupLeader() { EndingSignal(); }
  pid_t pid() const { return pid_; }
  // Ends it with SIGTERM and gives the signal it ended by: SIGKILL when something else killed it first.
  int EndingSignal() {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(RTRTaskTest, TheSweepReadsOnlyRegularListsOfItsSizeInItsFolder) {
  // Entries named as lists of ended programs that each name a live group: a link to a list elsewhere,
  // a list larger than any the daemon writes, and a FIFO. None of them is read; the group lives.
  TempDir elsewhere;
  GroupLeader group;
  ASSERT_GT(group.pid(), 0);
  std::string bootId;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), bootId);
  const std::string head = bootId + "\n" + std::to_string(getsid(0)) + "\n";
  const std::string listed = std::to_string(group.pid()) + " " + std::to_string(StartTimeOf(group.pid())) + "\n";
  const std::filesystem::path lists = Platform::SystemPath("/var/run/morvekd-rtr");
  std::filesystem::create_directories(lists);
  std::filesystem::create_symlink(elsewhere.Write("list", head + listed), lists / "999999991-1");
  std::ofstream(lists / "999999992-1") << head << std::string(1 << 20, ' ') << listed;
  const std::string fifo = lists / "999999993-1";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  auto sweep = std::async(std::launch::async, [] { CommandGroups::EndOrphaned(); });
  const bool returned = sweep.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  if (!returned) {
    // Lets a sweep blocked opening the FIFO read its end.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  sweep.get();
  EXPECT_TRUE(returned) << "the sweep waited on a FIFO";
  EXPECT_EQ(group.EndingSignal(), SIGTERM) << "a group named by no list of the folder was killed";
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "list"));
  std::filesystem::remove_all(lists);
}

TEST(RTRTaskTest, TheListIsWrittenThroughNoLinkFoundUnderItsNames) {
  TempDir elsewhere;
  const std::string kept = elsewhere.Write("kept", "kept");
  const std::filesystem::path lists = Platform::SystemPath("/var/run/morvekd-rtr");
  std::filesystem::create_directories(lists);
  const std::string name = std::to_string(getpid()) + "-" + std::to_string(StartTimeOf(getpid()));
  std::filesystem::create_symlink(kept, lists / (name + ".new"));
  RTRTask task("/", "print -rn -- started; sleep 300", {});
  ASSERT_TRUE(task.run());
  RTRResult result = RTRResult::init();
  Polled polled;
  ASSERT_TRUE(PollUntil(task, result, polled, [&](const RTRResult&) { return !polled.out.empty(); }));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lists / name)));
  task.terminate();
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  std::filesystem::remove_all(lists);
}

TEST(RTRTaskTest, TheChildReadsEndOfFileFromDevNull) {
  const Finished finished = RunToEnd("cat; readlink /proc/self/fd/0; print done");
  EXPECT_EQ(finished.out, "/dev/null\ndone\n");
}

TEST(RTRTaskTest, PipesAboveDescriptor1023AreStillRead) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1200);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "cannot open 1200 descriptors here";
  std::vector<int> filler;
  while (true) {
    const int fd = dup(STDERR_FILENO);
    if (fd < 0) break;
    filler.push_back(fd);
    if (fd >= 1030) break;
  }
  ASSERT_GE(filler.back(), 1030);
  const Finished finished = RunToEnd("print -r -- high");
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(finished.out, "high\n");
}

TEST(RTRTaskTest, ADetachedChildWithDiscardedOutputIsNeitherBlockedNorKilledBySigpipe) {
  TempDir dir;
  const std::string done = dir / "done";
  {
    // A megabyte of output would fill a pipe nobody reads; the task is gone long before the child ends.
    RTRTask task("/", "printf 'z%.0s' {1..1000000}; print -u2 err; touch $1", {done}, RTRTask::Output::discarded);
    ASSERT_TRUE(task.run());
    task.detach();
  }
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(done); }));
}

TEST(RTRTaskTest, LaunchFailsForAMissingWorkingDirectory) {
  RTRTask task("/nonexistent/directory", "print hi", {});
  const auto launched = task.run();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().error, ENOENT);
}

// The cloud names a working directory that may lie in a folder a local user owns (uid/gid 65534
// here). A link the user put on the way would send the root-run command into a root-only folder; the
// command does not start then. A link in a folder only root can change is followed.
TEST(RTRTaskTest, AWorkingDirectoryThroughAUsersLinkIsRefusedAndThroughASystemLinkFollowed) {
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const std::string system = base / "system";
  std::filesystem::create_directories(system + "/sub");
  ASSERT_EQ(::chmod(system.c_str(), 0700), 0);
  base.Write("system/secret", "root only");
  const std::string user = base / "user";
  std::filesystem::create_directories(user);
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  const std::string trusted = base / "trusted";
  std::filesystem::create_directories(trusted);
  ASSERT_EQ(::chmod(trusted.c_str(), 0755), 0);
  for (const auto& [link, target] : {std::pair{user + "/work", system},
                                     {user + "/hop", system},
                                     {user + "/relative", std::string("../system")},
                                     {trusted + "/alias", system}}) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    if (link.starts_with(user)) ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  }
  const std::string systemReal = std::filesystem::canonical(system).string();
  struct Case {
    std::string directory;
    int refusal;  // 0: the command runs, in `runsIn`
    std::string runsIn;
  };
  const Case cases[] = {
      {user + "/work", ELOOP, ""},
      {user + "/hop/sub", ELOOP, ""},
      {user + "/relative", ELOOP, ""},
      {user + "/work/../user", ELOOP, ""},
      {user, 0, std::filesystem::canonical(user).string()},
      {trusted + "/alias", 0, systemReal},
      {trusted + "/alias/sub/..", 0, systemReal},
      {base / "user/../system/sub", 0, systemReal + "/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    RTRTask task(c.directory, "pwd -P", {});
    const auto launched = task.run();
    if (c.refusal != 0) {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().error, c.refusal);
      continue;
    }
    ASSERT_TRUE(launched) << launched.error().message;
    RTRResult result = RTRResult::init();
    Polled polled;
    ASSERT_TRUE(PollUntil(task, result, polled, [](const RTRResult& r) { return r.taskProcessingCompleted; }));
    EXPECT_EQ(polled.out, c.runsIn + "\n");
  }
}

// Gives the calling thread a mount namespace of its own (changes in it reach no other namespace) in
// which /dev/null is a null device made in `folder`: an inotify watch on it then wakes on the opens of
// this thread and of the children it starts, and on nothing else of the machine. False when refused.
bool OwnDevNull(const std::string& folder) {
  const std::string device = folder + "/null";
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
         ::mount(device.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0;
}

// The child enters the folder that was opened, not what its name leads to when the child starts: the
// folder's owner (uid 65534) swapping it for a link to a root-only folder while the child is being made
// (right after the child opens its standard input) does not send the command there.
TEST(RTRTaskTest, TheChildEntersTheFolderThatWasOpenedNotWhatItsNameLeadsToLater) {
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const std::string system = base / "system";
  std::filesystem::create_directories(system);
  ASSERT_EQ(::chmod(system.c_str(), 0700), 0);
  const std::string user = base / "user";
  const std::string work = user + "/work";
  std::filesystem::create_directories(work);
  for (const std::string& folder : {user, work}) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const std::string devices = base / "devices";
  std::filesystem::create_directories(devices);

  // On a thread of its own: the namespace goes with it.
  std::thread([&] {
    ASSERT_TRUE(OwnDevNull(devices)) << std::strerror(errno);
    ASSERT_TRUE(TestSupport::PinCallerToOneCpu());
    TestSupport::InotifyRacer racer({.watched = "/dev/null",
                                     .mask = IN_OPEN,
                                     .action =
                                         [&] {
                                           ::rename(work.c_str(), (user + "/kept").c_str());
                                           ::symlink(system.c_str(), work.c_str());
                                         },
                                     .uid = 65534,
                                     .gid = 65534});
    ASSERT_TRUE(racer.Armed());
    RTRTask task(work, "pwd -P", {});
    const auto launched = task.run();
    ASSERT_TRUE(launched) << launched.error().message;
    RTRResult result = RTRResult::init();
    Polled polled;
    ASSERT_TRUE(PollUntil(task, result, polled, [](const RTRResult& r) { return r.taskProcessingCompleted; }));
    ASSERT_TRUE(racer.Fired());
    EXPECT_EQ(polled.out, std::filesystem::canonical(user + "/kept").string() + "\n");
  }).join();
}

TEST(RTRTaskTest, TheVersionCheckNamesTheShellUnderTheRoot) {
  EXPECT_EQ(RTRConstants::zshVersionCommand(), "'" + Platform::SystemPath("/bin/zsh") + "' --version | grep zsh");
  const Finished check = RunToEnd(RTRConstants::zshVersionCommand());
  EXPECT_EQ(check.result.terminationStatus, 0);
  EXPECT_NE(check.out.find("zsh"), std::string::npos);
  EXPECT_EQ(ShellQuote("it's $x"), R"('it'\''s $x')");
}

TEST(RTRResultTest, EachRecordHasItsOwnSequenceBoxWhichItsCopiesShare) {
  RTRResult first = RTRResult::init();
  const RTRResult second = RTRResult::init();
  const RTRResult copy = first;
  first.sequenceNumber->setValue(4);
  EXPECT_EQ(copy.sequenceNumber->value(), 4u);
  EXPECT_EQ(second.sequenceNumber->value(), 0u);
  const std::int64_t now = RTRFileTimeNow();
  EXPECT_LE(first.startTime->value(), now);
  EXPECT_GT(first.startTime->value(), now - 10'000'000 * 60) << "within a minute of now";
  EXPECT_GT(now, 130000000000000000) << "FILETIME counts from 1601";
  first.stdOut = "o";
  first.errorCode = QVUInt16Number::numberWithValue(3);
  EXPECT_EQ(first.description(),
            "\nSeqNum=4\nProcessingCompleted=false\nTerminationStatus=0\nIdleIterations=0\nOutSize=0\nExitCode=0"
            "\nErrorCode=3\nStdout=o\nStderr=");
}

}  // namespace

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Source/SSLDaemon/Daemon/Startup.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/SSLDaemon/StubTools.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/InotifyRace.h"

namespace {

namespace fs = std::filesystem;

class StartupTest : public testing::Test {
 protected:
  bool HasLog(const std::string& text) const {
    QVMLogging::flush();
    for (const std::string& line : log_.Texts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(Platform::SystemPath(path)).parent_path());
    std::ofstream(Platform::SystemPath(path)) << text;
  }
  // A panic report of the product's sensor, modified `age` seconds ago.
  static void WritePanic(const std::string& name, std::int64_t age) { WritePanicAt(name, std::time(nullptr) - age); }
  // A panic report of the product's sensor, modified at `seconds` since 1970.
  static void WritePanicAt(const std::string& name, std::int64_t seconds) {
    const std::string path = "/Library/Logs/DiagnosticReports/" + name;
    fs::create_directories(fs::path(Platform::SystemPath(path)).parent_path());
    fs::copy_file(QV_SOURCE_DIR "/Tests/CoreUtils/CrashFixtures/Kernel_panic.txt", Platform::SystemPath(path));
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Platform::SystemPath(path).c_str(), times, 0), 0);
  }

  ScopedLogRecording log_;
  TemporaryRoot root_;
};

struct OptionRow {
  std::vector<std::string> arguments;
  QVMLogLevel level;
  const char* warning;
};

TEST_F(StartupTest, EveryDRaisesTheLevelAndOtherOptionsAreWarnedAbout) {
  const std::vector<OptionRow> rows = {
      {{}, 1, nullptr},
      {{"-d"}, 3, nullptr},
      {{"-d", "-d"}, 7, nullptr},
      {{"-d", "-d", "-d"}, 15, nullptr},
      {{"-ddd"}, 15, nullptr},
      {{"-x"}, 1, "Unknown option x"},
      {{"-d", "-q", "-d"}, 7, "Unknown option q"},
  };
  for (const OptionRow& row : rows) {
    std::vector<std::string> storage = {"QVDaemon"};
    storage.insert(storage.end(), row.arguments.begin(), row.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    SCOPED_TRACE(storage.size());
    EXPECT_EQ(QvdStartup::ParseOptions(static_cast<int>(storage.size()), argv.data()), row.level);
    if (row.warning != nullptr) EXPECT_TRUE(HasLog(row.warning));
  }
}

TEST_F(StartupTest, StandardErrorIsEmptiedOnlyAbove2MiB) {
  for (const auto& [size, emptied] : std::vector<std::pair<off_t, bool>>{{2'097'152, false}, {2'097'153, true}}) {
    const std::string path = root_ / ("stderr-" + std::to_string(size));
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);  // not O_APPEND: the offset must follow
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), size);
    QvdStartup::CheckLogSizeOf(fd);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(fs::file_size(path), emptied ? 1u : static_cast<std::uintmax_t>(size) + 1);
  }
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  QvdStartup::CheckLogSizeOf(pipeFds[1]);  // a pipe is left alone
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_FALSE(HasLog("Failed to truncate"));
}

// The file-size limit is set in a child process (the test process's own limit stays as it is): the soft
// limit becomes 100 MiB, the hard limit is kept, and a hard limit below 100 MiB bounds the soft one.
TEST(QvdFileSizeLimitTest, TheSoftLimitBecomes100MiBAndTheHardLimitIsKept) {
  struct Row {
    rlim_t soft, hard, expectedSoft;
  };
  const std::vector<Row> rows = {
      {1u << 20, 200u << 20, 100u << 20}, {RLIM_INFINITY, RLIM_INFINITY, 100u << 20}, {1u << 20, 50u << 20, 50u << 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hard);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);  // the test's own standard error is not checked
      if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(4);
      const rlimit start{row.soft, row.hard};
      if (::setrlimit(RLIMIT_FSIZE, &start) != 0) ::_exit(2);
      QvdStartup::CheckLogSize();
      rlimit after{};
      ::getrlimit(RLIMIT_FSIZE, &after);
      const bool written = ::write(fds[1], &after, sizeof after) == static_cast<ssize_t>(sizeof after);
      ::_exit(written ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    rlimit after{};
    const ssize_t got = ::read(fds[0], &after, sizeof after);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof after));
    EXPECT_EQ(after.rlim_cur, row.expectedSoft);
    EXPECT_EQ(after.rlim_max, row.hard);
  }
}

// Standard output already at the limit (a sparse file): a log line written after the check fails,
// and the process goes on instead of being ended by SIGXFSZ.
TEST(QvdFileSizeLimitTest, AWritePastTheLimitFailsAndTheProcessGoesOn) {
  TempDir dir;
  const std::string log = dir / "stdout.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || null < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(2);
    if (::ftruncate(STDOUT_FILENO, static_cast<off_t>(QvdStartup::kFileSizeSoftLimit)) != 0) ::_exit(3);
    QvdStartup::CheckLogSize();
    const bool refused = ::write(STDOUT_FILENO, "line\n", 5) < 0 && errno == EFBIG;
    ::_exit(refused ? 0 : 4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(QvdExitStatusTest, AFailureNeverEndsWithStatusZero) {
  const std::vector<std::pair<std::int64_t, int>> rows = {
      {0, 0},          {-1, 255},
      {0x100, 255},    {static_cast<std::int32_t>(0xE00002F0), 0xF0},
      {0x10000003, 3}, {static_cast<std::int32_t>(0xC0000000), 255}};
  for (const auto& [result, status] : rows) EXPECT_EQ(QvdStartup::ExitStatusFor(result), status) << result;
}

TEST_F(StartupTest, OldScriptsAreRemovedAndMissingOnesAreNoError) {
  QVDScriptCleaner::cleanOldScripts();
  EXPECT_TRUE(log_.Texts().empty());
  Write("/Library/QV/unload.sh", "#!/bin/sh\n");
  Write("/Library/QV/load.sh", "#!/bin/sh\n");
  Write("/Library/QV/keep.sh", "#!/bin/sh\n");
  QVDScriptCleaner::cleanOldScripts();
  EXPECT_FALSE(fs::exists(Platform::SystemPath("/Library/QV/unload.sh")));
  EXPECT_FALSE(fs::exists(Platform::SystemPath("/Library/QV/load.sh")));
  EXPECT_TRUE(fs::exists(Platform::SystemPath("/Library/QV/keep.sh")));
  EXPECT_FALSE(HasLog("Failed to remove old script"));
}

TEST_F(StartupTest, OnlyPanicsOfTheLastFiveMinutesCount) {
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 0u);
  WritePanic("Kernel_2026-01-01-000000_host.panic", 10);
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 1u);
  WritePanic("Kernel_2026-01-01-000001_host.panic", 400);  // outside the window
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 1u);
  WritePanic("Kernel_2026-01-01-000002_host.panic", 100);
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 2u);
}

// The window is fixed on the current clock: a report exactly 300 s old is out, one 299 s old is in; a
// report that cannot be parsed is skipped; one dated far after now (the clock was set back since it
// was written) is no recent panic.
TEST_F(StartupTest, ThePanicWindowIsTheLast300SecondsOfTheCurrentClock) {
  constexpr std::int64_t kNow = 1'700'000'000;
  Platform::ManualClock clock(Platform::TicksFromSeconds(1000), timespec{kNow, 0});
  Platform::ScopedCurrentClock scoped(clock);
  WritePanicAt("Kernel_2026-01-01-000000_host.panic", kNow - 300);
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 0u);
  WritePanicAt("Kernel_2026-01-01-000001_host.panic", kNow - 299);
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 1u);
  Write("/Library/Logs/DiagnosticReports/Kernel_2026-01-01-000002_host.panic", "\xff\xfe not a report");
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 1u);
  WritePanicAt("Kernel_2026-01-01-000003_host.panic", kNow + 299);  // the clock went back a little
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 2u);
  WritePanicAt("Kernel_2026-01-01-000004_host.panic", kNow + 86'400);  // written "tomorrow": long ago
  WritePanicAt("Kernel_2026-01-01-000005_host.panic", kNow + 365 * 86'400);
  EXPECT_EQ(QvdStartup::RecentPanicCount(), 2u);
}

// A FIFO named like a panic report must not stall the start-up: the daemon would never reach the
// kernel extension.
TEST_F(StartupTest, AFifoNamedLikeAPanicReportDoesNotBlockTheCheck) {
  const std::string path = Platform::SystemPath("/Library/Logs/DiagnosticReports/Kernel_2026-01-01-000000_host.panic");
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  WritePanic("Kernel_2026-01-01-000001_host.panic", 10);
  auto count = std::async(std::launch::async, [] { return QvdStartup::RecentPanicCount(); });
  const bool finished = count.wait_for(TestSupport::kHangBound) == std::future_status::ready;
  if (!finished) {
    // Lets the blocked reader go (it then reads an empty report) so the test can end.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_TRUE(finished) << "the panic check blocked on a FIFO";
  EXPECT_EQ(count.get(), 1u);
}

// A report counts with the time of the file that was read. Whoever can write the reports' folder
// (uid/gid 65534 here) replaces a report, once read, by a link to a file on a file system that never
// answers: looked up by that name again, it would hold the start-up for good.
TEST_F(StartupTest, AReportReplacedByALinkOnceReadNeitherHoldsTheCheckNorIsLost) {
  const std::string folder = Platform::SystemPath("/Library/Logs/DiagnosticReports");
  WritePanic("Kernel_2026-01-01-000000_host.panic", 10);
  WritePanic("Kernel_2026-01-01-000001_host.panic", 20);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  fs::create_directories(Platform::SystemPath("/stalled"));
  TestSupport::FuseServer mount(Platform::SystemPath("/stalled"), TestSupport::FuseServer::kNothing);
  ASSERT_TRUE(mount.Mounted());

  ASSERT_TRUE(TestSupport::PinCallerToOneCpu());
  TestSupport::RaceStep step;
  step.watched = folder;
  step.mask = IN_CLOSE_NOWRITE;
  step.name = "Kernel_2026-01-01-000000_host.panic";
  step.uid = step.gid = 65534;
  step.action = [&] {
    (void)::symlink((mount / "report").c_str(), (folder + "/.swap").c_str());
    (void)::rename((folder + "/.swap").c_str(), (folder + "/" + step.name).c_str());
  };
  TestSupport::InotifyRacer racer(step);
  ASSERT_TRUE(racer.Armed());
  auto count = std::async(std::launch::async, [] { return QvdStartup::RecentPanicCount(); });
  EXPECT_TRUE(mount.ReadyWithoutWaiting(count)) << "the panic check was held by the stalled file system";
  ASSERT_TRUE(racer.Fired());
  EXPECT_TRUE(fs::is_symlink(folder + "/" + step.name));
  EXPECT_EQ(count.get(), 2u);
}

TEST_F(StartupTest, TheDormantStateMovesBothPlistsAndBootsBothJobsOut) {
  StubTools::InstallLaunchctl({36, 36});
  Write(QvdStartup::kMorvekdPlist, "m");
  Write(QvdStartup::kUserDaemonPlist, "u");
  fs::create_directories(Platform::SystemPath("/Library/QV"));
  QvdStartup::EnterDormantState(2);
  EXPECT_TRUE(fs::exists(Platform::SystemPath(QvdStartup::kMorvekdParkedPlist)));
  EXPECT_TRUE(fs::exists(Platform::SystemPath(QvdStartup::kUserDaemonParkedPlist)));
  EXPECT_FALSE(fs::exists(Platform::SystemPath(QvdStartup::kMorvekdPlist)));
  EXPECT_EQ(StubTools::LaunchctlCalls(), (std::vector<std::string>{"bootout system/com.quorvantine.morvekd",
                                                                   "bootout system/com.quorvantine.userdaemon"}));
  EXPECT_TRUE(HasLog("Moving Quorvantine Morvek Host to a dormant state. Found 2 recent panics."));
  EXPECT_TRUE(HasLog("Moved Quorvantine Morvek Host to a dormant state."));
  EXPECT_FALSE(HasLog("Failed"));
}

TEST_F(StartupTest, TheDormantStateRunsEveryStepEvenWhenThePlistsAreGone) {
  StubTools::InstallLaunchctl({0, 36});  // exit 0 is not a bootout under way
  QvdStartup::EnterDormantState(3);
  EXPECT_TRUE(HasLog("Failed to stop move morvekd plist after detecting a panic loop: "));
  EXPECT_TRUE(HasLog("Failed to move QvDaemon plist after detecting a panic loop: "));
  EXPECT_TRUE(HasLog("Failed to stop morvekd after detecting a panic loop: "));
  EXPECT_FALSE(HasLog("Failed to stop QvDaemon after detecting a panic loop"));
  EXPECT_EQ(StubTools::LaunchctlCalls().size(), 2u);
}

}  // namespace

// QVDaemon as a process under a temporary root: against the simulator process it serves a scripted set
// of requests end to end and ends after an uninstall request; after a panic loop it parks the product.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/KernelSim/EntryFile.h"
#include "Platform/KernelSim/KextState.h"
#include "Platform/KernelSim/PfService.h"
#include "Platform/KernelSim/SensorUserService.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/PfDevice/PfRecords.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Source/SSLDaemon/StubTools.h"

namespace {

namespace fs = std::filesystem;
using Platform::KernelSim::SensorUserService;
constexpr auto kLimit = std::chrono::seconds(60);

std::vector<std::uint8_t> Body(std::initializer_list<std::uint32_t> words, std::initializer_list<std::string> texts = {}) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::size_t offset = 0;
  for (const std::uint32_t word : words) {
    std::memcpy(bytes.data() + offset, &word, 4);
    offset += 4;
  }
  for (const std::string& text : texts) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
  return bytes;
}
std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// A child with the given environment, its stdout on a pipe (or appended to `stdoutPath`) and its stderr
// appended to `stderrPath`.
struct Child {
  pid_t pid = -1;
  std::FILE* out = nullptr;

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& stderrPath,
             const std::string& stdoutPath = {}) {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int pipeFds[2];
    if (err < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const int file =
        stdoutPath.empty() ? -1 : ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(file >= 0 ? file : pipeFds[1], 1);
      ::dup2(err, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    ::close(err);
    if (file >= 0) ::close(file);
    out = ::fdopen(pipeFds[0], "r");
    return pid > 0;
  }
  // Reads lines until one starts with `prefix` (false at the end of the output).
  bool WaitForLine(const std::string& prefix) {
    char line[1024];
    while (std::fgets(line, sizeof line, out) != nullptr) {
      if (std::string(line).rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // The exit status, or -1 when it did not end within the limit (it is then killed).
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      ::poll(nullptr, 0, 20);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) std::fclose(out);
  }
};

class QVDaemonProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Platform::KernelSim::InstallKextTools(QV_KEXT_TOOL));
    Platform::KernelSim::KextState state;
    state.MarkLoaded("com.quorvantine.sensor", "/Library/QV/kexts/Sensor.kext/");
    ASSERT_TRUE(state.Save());
    fs::create_directories(root_ / "etc/pf.anchors");
    fs::create_directories(root_ / "sbin");
    std::ofstream(root_ / "etc/pf.conf") << "anchor \"com.apple/*\"\n";
    fs::copy_file(QV_BINARY_DIR "/Tools/Stubs/pfctl/pfctl", root_ / "sbin/pfctl");
    StubTools::InstallLaunchctl({36, 36});
    StubTools::InstallRecordingMorvekctl();
    fs::create_directories(root_ / "Library/LaunchDaemons");
    std::ofstream(root_ / "Library/LaunchDaemons/com.quorvantine.morvekd.plist") << "m";
    std::ofstream(root_ / "Library/LaunchDaemons/com.quorvantine.userdaemon.plist") << "u";
  }
  void WritePanic(const std::string& name, std::int64_t age) {
    const std::string path = root_ / ("Library/Logs/DiagnosticReports/" + name);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(QV_SOURCE_DIR "/Tests/CoreUtils/CrashFixtures/Kernel_panic.txt", path);
    const timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string Env(const std::string& name, const std::string& value) const { return name + "=" + value; }

  TemporaryRoot root_;
};

TEST_F(QVDaemonProcessTest, AScriptedRequestSetIsServedEndToEndAndUninstallEndsTheDaemon) {
  WritePanic("Kernel_2026-01-01-000000_host.panic", 30);  // one panic: a normal start
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "list");
  std::ofstream(root_ / "data/file") << "f";
  std::ofstream(root_ / "data/a") << "a";
  std::ofstream(root_ / "list/a") << "";
  std::ofstream(root_ / "list/bc") << "";
  std::ofstream(root_ / "Library/QV/load.sh") << "#!/bin/sh\n";
  // Standard error starts over the 2 MiB limit.
  const std::string stderrPath = root_ / "qvdaemon.err";
  fs::resize_file((std::ofstream(stderrPath), stderrPath), 2'097'153);

  const std::vector<std::vector<std::uint8_t>> requests = {
      SensorUserService::MakeRequest(0xDD01, 1, 101, Body({}, {"/data/file"})),
      SensorUserService::MakeRequest(0xDD02, 1, 102, Body({7, 0}, {"/data/a", "/data/b"})),
      SensorUserService::MakeRequest(0xDD08, 1, 103, Body({}, {"/made/x/"})),
      SensorUserService::MakeRequest(0xDD25, 1, 104, Body({0x5151, 0}, {"/list"})),
      SensorUserService::MakeRequest(0xDD1F, 1, 105),
      SensorUserService::MakeRequest(0xDD06, 1, 106, Body({0}, {"not-an-address"})),
      SensorUserService::MakeRequest(0xDD09, 1, 107),
      SensorUserService::MakeRequest(0xDD0E, 1, 108, Body({2})),
  };
  {
    std::FILE* file = std::fopen((root_ / "requests").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (const auto& request : requests) ASSERT_TRUE(Platform::KernelSim::WriteEntry(file, request));
    std::fclose(file);
  }
  Child kernel;
  ASSERT_TRUE(kernel.Start({QV_QVKERNSIM},
                           {Env("QV_ROOT", root_.path()), Env("QVKERNSIM_SENSOR_REQUESTS", root_ / "requests"),
                            Env("QVKERNSIM_SENSOR_REPLIES", root_ / "replies")},
                           root_ / "qvkernsim.err"));
  ASSERT_TRUE(kernel.WaitForLine("qvkernsim: ready"));

  Child daemon;
  ASSERT_TRUE(
      daemon.Start({QV_QVDAEMON, "-d", "-d", "-d"}, {Env("QV_ROOT", root_.path())}, stderrPath, root_ / "qvdaemon.out"));
  EXPECT_EQ(daemon.Wait(), 0);  // the uninstall request ends it with status 0
  for (std::size_t i = 0; i < requests.size(); ++i) ASSERT_TRUE(kernel.WaitForLine("qvkernsim: sensor reply"));

  auto entries = Platform::KernelSim::ReadEntryFile(root_ / "replies");
  ASSERT_TRUE(entries.has_value()) << entries.error();
  std::map<std::int64_t, std::vector<std::uint8_t>> replies;  // by token: request i has token i + 1
  for (const auto& entry : *entries) {
    ASSERT_GE(entry.size(), 8u);
    std::int64_t token;
    std::memcpy(&token, entry.data(), 8);
    replies[token] = std::vector<std::uint8_t>(entry.begin() + 8, entry.end());
  }
  ASSERT_EQ(replies.size(), requests.size());
  for (const std::int64_t token : {1, 2, 3, 8}) {
    EXPECT_EQ(replies[token].size(), 16u) << token;
    EXPECT_EQ(Word(replies[token], 12), 0u) << token;
    EXPECT_EQ(Word(replies[token], 8), static_cast<std::uint32_t>(100 + token));
  }
  EXPECT_EQ(Word(replies[7], 12), 0xC0000002u);
  EXPECT_EQ(replies[4].size(), 37u);
  EXPECT_EQ(Word(replies[4], 12), 0x5151u);
  EXPECT_EQ(Word(replies[4], 20), 2u);
  EXPECT_EQ(replies[5].size(), 17u);
  EXPECT_EQ(replies[6].size(), 21u);

  EXPECT_FALSE(fs::exists(root_ / "data/file"));
  EXPECT_TRUE(fs::exists(root_ / "data/b"));
  EXPECT_TRUE(fs::is_directory(root_ / "made/x"));
  EXPECT_FALSE(fs::exists(root_ / "Library/QV/load.sh"));
  const auto uninstall = StubTools::MorvekctlCalls();
  ASSERT_EQ(uninstall.size(), 1u);
  EXPECT_NE(uninstall[0].find(" uninstall"), std::string::npos);

  EXPECT_LT(fs::file_size(stderrPath), 2'097'153u);  // emptied at start
  // Information and debug lines go to standard output.
  std::ifstream in(root_ / "qvdaemon.out");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Connected to sensor"), std::string::npos);
  EXPECT_NE(text.find("(debug) "), std::string::npos);  // three -d: debug lines
  EXPECT_EQ(text.find("dormant"), std::string::npos);
}

// The uninstall request runs the real control tool: it unloads the sensor, boots both jobs out, removes
// the property lists and /Library/QV (itself among them) and forgets the product's receipts, and the
// daemon, which waited for it in a session of its own, then ends with 0.
TEST_F(QVDaemonProcessTest, TheUninstallRequestRunsTheControlToolsUninstallEndToEnd) {
  fs::copy_file(QV_MORVEKCTL, root_ / "Library/QV/morvekctl", fs::copy_options::overwrite_existing);
  fs::create_directories(root_ / "usr/sbin");
  fs::copy_file(QV_BINARY_DIR "/Tools/Stubs/pkgutil/pkgutil", root_ / "usr/sbin/pkgutil");
  fs::create_directories(root_ / "var/qvstubs/pkgutil");
  std::ofstream(root_ / "var/qvstubs/pkgutil/receipts") << "com.quorvantine.morvek.sensor\ncom.other.vendor\n";
  fs::create_directories(root_ / "Library/Preferences/Logging/Subsystems");
  StubTools::InstallLaunchctl();  // behaves as launchd would: both jobs loaded
  fs::create_directories(root_ / "var/qvstubs/launchctl/jobs");
  for (const char* label : {"com.quorvantine.morvekd", "com.quorvantine.userdaemon"}) {
    std::ofstream(root_ / ("var/qvstubs/launchctl/jobs/" + std::string(label)));
  }
  {
    std::FILE* file = std::fopen((root_ / "requests").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Platform::KernelSim::WriteEntry(file, SensorUserService::MakeRequest(0xDD0E, 1, 101, Body({2}))));
    std::fclose(file);
  }
  // A kernel that asks for its own uninstall has opened its install guard: the tool, run without a token,
  // would refuse otherwise.
  Child kernel;
  ASSERT_TRUE(kernel.Start({QV_QVKERNSIM},
                           {Env("QV_ROOT", root_.path()), Env("QVKERNSIM_SENSOR_REQUESTS", root_ / "requests"),
                            Env("QVKERNSIM_SENSOR_REPLIES", root_ / "replies"), Env("QVKERNSIM_GUARD_UNLOCKED", "1")},
                           root_ / "qvkernsim.err"));
  ASSERT_TRUE(kernel.WaitForLine("qvkernsim: ready"));
  Child daemon;
  ASSERT_TRUE(daemon.Start({QV_QVDAEMON}, {Env("QV_ROOT", root_.path())}, root_ / "qvdaemon.err"));
  EXPECT_EQ(daemon.Wait(), 0);
  std::ifstream in(root_ / "qvdaemon.err");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SCOPED_TRACE(log);

  auto state = Platform::KernelSim::KextState::Load();
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->IsLoaded("com.quorvantine.sensor"));
  EXPECT_FALSE(fs::exists(root_ / "var/qvstubs/launchctl/jobs/com.quorvantine.morvekd"));
  EXPECT_FALSE(fs::exists(root_ / "var/qvstubs/launchctl/jobs/com.quorvantine.userdaemon"));
  EXPECT_FALSE(fs::exists(root_ / "Library/LaunchDaemons/com.quorvantine.morvekd.plist"));
  EXPECT_FALSE(fs::exists(root_ / "Library/LaunchDaemons/com.quorvantine.userdaemon.plist"));
  EXPECT_FALSE(fs::exists(root_ / "Library/QV"));
  EXPECT_EQ(StubTools::Lines(root_ / "var/qvstubs/pkgutil/receipts"), std::vector<std::string>{"com.other.vendor"});
  EXPECT_TRUE(fs::is_empty(root_ / "Library/Preferences/Logging/Subsystems")) << "the tool's own profile is gone too";
}

TEST_F(QVDaemonProcessTest, TwoRecentPanicsParkTheProductAndEndWith255) {
  WritePanic("Kernel_2026-01-01-000000_host.panic", 30);
  WritePanic("Kernel_2026-01-01-000001_host.panic", 60);
  Child daemon;
  ASSERT_TRUE(daemon.Start({QV_QVDAEMON}, {Env("QV_ROOT", root_.path())}, root_ / "qvdaemon.err"));
  EXPECT_EQ(daemon.Wait(), 255);
  EXPECT_TRUE(fs::exists(root_ / "Library/QV/com.quorvantine.morvekd.plist"));
  EXPECT_TRUE(fs::exists(root_ / "Library/QV/com.quorvantine.userdaemon.plist"));
  EXPECT_FALSE(fs::exists(root_ / "Library/LaunchDaemons/com.quorvantine.userdaemon.plist"));
  EXPECT_EQ(StubTools::LaunchctlCalls(),
            (std::vector<std::string>{"bootout system/com.quorvantine.morvekd", "bootout system/com.quorvantine.userdaemon"}));
  std::ifstream in(root_ / "qvdaemon.err");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Found 2 recent panics."), std::string::npos);
  EXPECT_EQ(text.find("Connected to sensor"), std::string::npos);
}

// A reader of the daemon's output that went away (a log collector restarted) must not end it: here the
// first error of the panic check would kill it before the product is parked.
TEST_F(QVDaemonProcessTest, OutputWhoseReaderIsGoneDoesNotEndTheDaemon) {
  WritePanic("Kernel_2026-01-01-000000_host.panic", 30);
  WritePanic("Kernel_2026-01-01-000001_host.panic", 60);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string root = Env("QV_ROOT", root_.path());
  char* const argv[] = {const_cast<char*>(QV_QVDAEMON), nullptr};
  char* const envp[] = {const_cast<char*>(root.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a service manager starts it
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  Child daemon;
  daemon.pid = pid;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 20);
  daemon.pid = -1;
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_TRUE(fs::exists(root_ / "Library/QV/com.quorvantine.userdaemon.plist"));
  EXPECT_EQ(StubTools::LaunchctlCalls().size(), 2u);
}

// QVDaemon as a process against the simulator in this process, so the test sends each request when it
// chooses and watches the daemon's standard error for sanitizer reports.
class QVDaemonProcessConcurrency : public QVDaemonProcessTest {
 protected:
  void SetUp() override {
    QVDaemonProcessTest::SetUp();
    simulator_ = Platform::KernelSim::Simulator::Start();
    ASSERT_NE(simulator_, nullptr);
    ASSERT_TRUE(simulator_->Publish(SensorUserService::kServiceName, service_));
    ASSERT_TRUE(simulator_->Publish(Platform::PfDevice::kServiceName,
                                    std::make_shared<Platform::KernelSim::PfService>()));
    fs::create_directories(root_ / "list");
    for (const char* name : {"a", "bc", "def"}) std::ofstream(root_ / ("list/" + std::string(name))) << "";
  }
  void TearDown() override { simulator_.reset(); }

  bool StartDaemon(Child& daemon) {
    const std::uint64_t before = service_->PortRegistrations();
    return daemon.Start({QV_QVDAEMON, "-d", "-d", "-d"}, {Env("QV_ROOT", root_.path())}, root_ / "qvdaemon.err",
                        root_ / "qvdaemon.out") &&
           service_->WaitForPortRegistrations(before + 1, 30'000);
  }
  // The one reply to `request`, sent with `token` (empty when none came).
  std::vector<std::uint8_t> Exchange(std::int32_t token, const std::vector<std::uint8_t>& request) {
    service_->ClearReplies();
    if (!service_->SendRequest(token, request) || !service_->WaitForReplies(1, 30'000)) return {};
    return service_->Replies().front().bytes;
  }
  // Starts the daemon and sends it an unload request of `mode`, which it answers with 0 at once.
  void StartAndAskToUnload(Child& daemon, std::uint32_t mode) {
    ASSERT_TRUE(StartDaemon(daemon));
    const auto answer = Exchange(1, SensorUserService::MakeRequest(0xDD0E, 1, 1, Body({mode})));
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_EQ(Word(answer, 12), 0u);
  }
  std::string Stderr() const {
    std::ifstream in(root_ / "qvdaemon.err");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static bool SensorLoaded() {
    auto state = Platform::KernelSim::KextState::Load();
    return state && state->IsLoaded("com.quorvantine.sensor");
  }

  std::shared_ptr<SensorUserService> service_ = std::make_shared<SensorUserService>();
  std::unique_ptr<Platform::KernelSim::Simulator> simulator_;
};

// An unload ends the process from a worker while other workers still list, look up and create
// directories, and while new requests keep arriving: it must end with status 0 and without a
// sanitizer report from anything torn down under them.
TEST_F(QVDaemonProcessConcurrency, AnUnloadEndsTheProcessCleanlyWhileRequestsAreInFlight) {
  Child daemon;
  ASSERT_NO_FATAL_FAILURE(StartAndAskToUnload(daemon, 1));

  const std::vector<std::vector<std::uint8_t>> requests = {
      SensorUserService::MakeRequest(0xDD25, 1, 2, Body({7, 0}, {"/list"})),
      SensorUserService::MakeRequest(0xDD06, 1, 3, Body({0}, {"not-an-address"})),
      SensorUserService::MakeRequest(0xDD08, 1, 4, Body({}, {"/made/deeper/still/"})),
      SensorUserService::MakeRequest(0xDD1F, 1, 5),
      SensorUserService::MakeRequest(0xDD09, 1, 6),
  };
  std::size_t sent = 0;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (int waited = 0; waited == 0 && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& request : requests) sent += service_->SendRequest(static_cast<std::int32_t>(sent + 2), request);
    service_->WaitForReplies(requests.size(), 5);
    service_->ClearReplies();
    waited = ::waitpid(daemon.pid, &status, WNOHANG);
  }
  ASSERT_GT(sent, requests.size());
  if (daemon.pid > 0 && ::waitpid(daemon.pid, &status, WNOHANG) == 0) status = (daemon.Wait(), -1);
  daemon.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << Stderr();
  const std::string text = Stderr();
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
  EXPECT_FALSE(SensorLoaded());
  EXPECT_EQ(StubTools::LaunchctlCalls(),
            (std::vector<std::string>{"bootout system/com.quorvantine.morvekd", "bootout system/com.quorvantine.userdaemon"}));
}

// Killed in the pause after answering an unload, the daemon has stopped nothing; started again, it
// registers anew and serves.
TEST_F(QVDaemonProcessConcurrency, AKilledDaemonHasStoppedNothingAndServesAgainAfterARestart) {
  {
    Child daemon;
    ASSERT_NO_FATAL_FAILURE(StartAndAskToUnload(daemon, 2));
    ASSERT_EQ(::kill(daemon.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(daemon.pid, &status, 0), daemon.pid);
    daemon.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_TRUE(SensorLoaded());
  EXPECT_TRUE(StubTools::LaunchctlCalls().empty());
  EXPECT_TRUE(StubTools::MorvekctlCalls().empty());

  Child daemon;
  ASSERT_TRUE(StartDaemon(daemon));
  const auto made = Exchange(2, SensorUserService::MakeRequest(0xDD08, 1, 2, Body({}, {"/after/restart/"})));
  ASSERT_EQ(made.size(), 16u);
  EXPECT_EQ(Word(made, 12), 0u);
  EXPECT_TRUE(fs::is_directory(root_ / "after/restart"));
  const auto listing = Exchange(3, SensorUserService::MakeRequest(0xDD25, 1, 3, Body({9, 0}, {"/list"})));
  ASSERT_GE(listing.size(), 24u);
  EXPECT_EQ(Word(listing, 20), 3u);
  EXPECT_EQ(Stderr().find("dormant"), std::string::npos);
}

// With -d, standard output a pipe whose reader stopped reading: once the pipe is full, a request whose
// handler logs an error (a listing of a missing folder) is still answered, every time.
TEST_F(QVDaemonProcessConcurrency, AStalledReaderOfTheOutputHoldsUpNoRequest) {
  Child daemon;
  const std::uint64_t before = service_->PortRegistrations();
  ASSERT_TRUE(daemon.Start({QV_QVDAEMON, "-d", "-d", "-d"}, {Env("QV_ROOT", root_.path())}, root_ / "qvdaemon.err"));
  ASSERT_TRUE(service_->WaitForPortRegistrations(before + 1, 30'000));
  auto unread = [&] {
    int bytes = 0;
    return ::ioctl(::fileno(daemon.out), FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  const auto listing = SensorUserService::MakeRequest(0xDD25, 1, 1, Body({7, 0}, {"/missing"}));
  // Each request's debug lines go to standard output: requests until half the pipe's capacity is taken,
  // then as many more as write all of its capacity again.
  const int capacity = ::fcntl(::fileno(daemon.out), F_GETPIPE_SZ);
  ASSERT_FALSE(Exchange(1, listing).empty());
  const int first = unread();
  std::int32_t token = 2;
  for (; unread() < capacity / 2 && token < 5'000; ++token) ASSERT_FALSE(Exchange(token, listing).empty()) << token;
  ASSERT_GE(unread(), capacity / 2);
  const int perRequest = std::max(1, (unread() - first) / (token - 2));
  for (int i = 0; i <= capacity / perRequest; ++i, ++token) {
    ASSERT_FALSE(Exchange(token, listing).empty()) << "unanswered after the output stalled: " << i;
  }
  EXPECT_NE(Stderr().find("Error obtaining contents of directory /missing"), std::string::npos);
}

}  // namespace

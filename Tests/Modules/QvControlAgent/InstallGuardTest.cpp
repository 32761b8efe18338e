// The install guard over the simulated sensor's sysctl (token lengths, the exact bytes written, what
// counts as enabled, the bounded waits on a manual clock) and the token prompt on a real
// pseudo-terminal and on a pipe.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string_view>
#include <thread>

#include "Modules/QvControlAgent/InstallGuard/InstallGuard.h"
#include "Modules/QvControlAgent/InstallGuard/PasswordPrompt.h"
#include "Modules/QvControlAgent/InstallGuard/Sysctl.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/KernelSim/SensorSysctls.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

using Platform::KernelSim::SensorSysctls;

class InstallGuardTest : public ToolTest::LoggedTest {
 protected:
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
  SensorSysctls sensor_;
};

TEST_F(InstallGuardTest, TokenLengthIsCountedInUtf8Bytes) {
  std::string twoByte;
  for (int i = 0; i < 100; ++i) twoByte += "\xC3\xA9";  // é
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"one byte", "x", true},
      {"200 bytes", std::string(200, 'a'), true},
      {"201 bytes", std::string(201, 'a'), false},
      {"100 two-byte characters", twoByte, true},
      {"100 two-byte characters and one more byte", twoByte + "a", false},
      {"blanks are part of the token", " a b ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto password = InstallGuard::Password::from(c.text);
    ASSERT_EQ(password.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(std::string(password->bytes.begin(), password->bytes.end()), c.text);
    } else {
      EXPECT_NE(password.error().as<InvalidPasswordError>(), nullptr);
      EXPECT_EQ(password.error().description(), "Maintenance token is incorrect");
    }
  }
  EXPECT_TRUE(sensor_.GuardWrites().empty());
}

TEST_F(InstallGuardTest, CommandsWriteTheirNameAColonAndTheTokenWithoutNul) {
  sensor_.SetMaintenanceToken("abc");
  auto password = InstallGuard::Password::from("abc");
  ASSERT_TRUE(password.has_value());
  ASSERT_TRUE(InstallGuard::unlock(*password).has_value());
  EXPECT_FALSE(sensor_.GuardLocked());
  ASSERT_TRUE(InstallGuard::send(InstallGuard::SysctlCommand::lock, std::nullopt).has_value());
  EXPECT_TRUE(sensor_.GuardLocked());
  ASSERT_TRUE(InstallGuard::reset(*password).has_value());
  const auto writes = sensor_.GuardWrites();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::string("unlock:abc"));
  EXPECT_EQ(writes[0].size(), 10u) << "seven bytes of the command and three of the token, no NUL";
  EXPECT_EQ(writes[1], std::string("lock:"));
  EXPECT_EQ(writes[2], std::string("reset:abc"));
  EXPECT_EQ(sensor_.GuardResets(), 1u);
  EXPECT_EQ(Logged(QVMLogFlagInfo), (std::vector<std::string>{"Maintenance token accepted", "Maintenance token reset"}));
}

TEST_F(InstallGuardTest, RefusedTokenAndOtherWriteFailuresAreTold) {
  sensor_.SetMaintenanceToken("right");
  auto wrong = InstallGuard::unlock(*InstallGuard::Password::from("wrong"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().as<InvalidPasswordError>(), nullptr);
  EXPECT_TRUE(sensor_.GuardLocked());
  EXPECT_TRUE(Logged(QVMLogFlagInfo).empty()) << "no acceptance is reported for a refused token";

  struct Case {
    int errnum;
    std::string description;
  };
  const Case cases[] = {{EIO, "Unexpected error in sysctl: Input/output error"},
                        {EPERM, "Unexpected error in sysctl: Operation not permitted"},
                        {9999, "Unexpected error in sysctl: errno=9999"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Platform::Sysctl::SetWriter(SensorSysctls::kInstallGuardName,
                                            [&](std::span<const std::uint8_t>) { return c.errnum; }));
    auto failed = InstallGuard::reset(*InstallGuard::Password::from("right"));
    ASSERT_FALSE(failed.has_value());
    const auto* unexpected = failed.error().as<UnexpectedError>();
    ASSERT_NE(unexpected, nullptr) << c.errnum;
    EXPECT_EQ(unexpected->operation, "sysctl");
    EXPECT_EQ(failed.error().description(), c.description);
  }
  sensor_.SetGuardPresent(false);
  auto absent = InstallGuard::unlock(*InstallGuard::Password::from("right"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().description(), "Unexpected error in sysctl: No such file or directory");
}

TEST_F(InstallGuardTest, OnlyExactlyEnabledCountsAsEnabled) {
  struct Case {
    std::optional<std::string> value;  // bytes of the sysctl; none: absent
    bool enabled;
  };
  const Case cases[] = {
      {std::string("Enabled", 8), true},           // with its NUL
      {std::string("Enabled"), true},              // without one
      {std::string("Enabled\0junk", 12), true},    // text ends at the first NUL
      {std::string("enabled", 8), false},          // lower case
      {std::string("Enabled.", 9), false},         // more text
      {std::string("Enabled and more", 17), false},
      {std::string(" Enabled", 9), false},
      {std::string("Disabled", 9), false},
      {std::string(), false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    Platform::Sysctl::SetProvider(SensorSysctls::kInstallGuardName, {},
                                  [&]() -> std::optional<Platform::Sysctl::Bytes> {
                                    if (!c.value) return std::nullopt;
                                    return Platform::Sysctl::Bytes(c.value->begin(), c.value->end());
                                  });
    EXPECT_EQ(InstallGuard::isEnabled(), c.enabled);
  }
}

TEST_F(InstallGuardTest, SysctlReadsTextAndReportsErrno) {
  Platform::Sysctl::SetValue("qv.test.text", {}, {'a', 'b', 0, 'c'});
  EXPECT_EQ(Sysctl{"qv.test.text"}.get().value_or("?"), "ab");
  Platform::Sysctl::SetValue("qv.test.text", {}, {});
  EXPECT_EQ(Sysctl{"qv.test.text"}.get().value_or("?"), "");
  Platform::Sysctl::RemoveValue("qv.test.text");
  auto missing = Sysctl{"qv.test.text"}.get();
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().as<SystemError>(), nullptr);
  EXPECT_EQ(missing.error().as<SystemError>()->error.code, ENOENT);
}

TEST_F(InstallGuardTest, WaitForReadinessGivesUpAfterThirtyAttempts) {
  sensor_.SetGuardPresent(false);
  Result<void> result;
  const int pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1),
                                            [&] { result = InstallGuard::waitUntilReady(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "InstallGuard is not ready");
  EXPECT_EQ(pauses, 29);
  EXPECT_TRUE(sensor_.GuardWrites().empty());
}

TEST_F(InstallGuardTest, WaitForReadinessEndsWhenTheGuardAppears) {
  const std::uint64_t start = clock_.ContinuousTicks();
  Platform::Sysctl::SetProvider(SensorSysctls::kInstallGuardName, {},
                                [&]() -> std::optional<Platform::Sysctl::Bytes> {
                                  if (clock_.ContinuousTicks() - start < Platform::TicksFromSeconds(3)) {
                                    return std::nullopt;
                                  }
                                  return Platform::Sysctl::Bytes{'E', 0};
                                });
  Result<void> result;
  const int pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1),
                                            [&] { result = InstallGuard::waitUntilReady(); });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(pauses, 3);
}

TEST_F(InstallGuardTest, WaitForDisabledFailsAfterTwoPausesAndTakesAnUnreadableGuardAsOpen) {
  sensor_.SetGuardLocked(true);
  Result<void> result;
  int pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1),
                                      [&] { result = InstallGuard::waitUntilDisabled(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<InstallGuardNotDisabled>(), nullptr);
  EXPECT_EQ(result.error().description(), "InstallGuard is still enabled");
  EXPECT_EQ(pauses, 2);
  const auto debug = Logged(QVMLogFlagDebug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "An attempt failed, will retry. Error: InstallGuard is still enabled"),
            2);

  sensor_.SetGuardPresent(false);
  pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1),
                                  [&] { result = InstallGuard::waitUntilDisabled(); });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(pauses, 0);
}

// --- The prompt ---

struct Fds {
  int a = -1;
  int b = -1;
  ~Fds() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

std::string ReadPipe(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Reads what the terminal's other side shows until `wanted` appears (bounded in real time).
std::string ReadMasterUntil(int master, const std::string& wanted) {
  std::string text;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd poller{master, POLLIN, 0};
    if (::poll(&poller, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

TEST(PasswordPrompt, OnAPipeThePromptIsWrittenAndLinesAreReadOneAtATime) {
  Fds input;
  Fds output;
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  input.a = in[0];
  input.b = in[1];
  ASSERT_EQ(::pipe(out), 0);
  output.a = out[0];
  output.b = out[1];
  // A CR LF line end is a line end; a CR elsewhere, and blanks, belong to the token.
  const std::string typed = "  tok en \nsecond\r\nthi\rrd\r\r\nlast";
  ASSERT_EQ(::write(input.b, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(input.b);
  input.b = -1;
  const std::vector<std::optional<std::string>> expected{"  tok en ", "second", "thi\rrd\r", "last", std::nullopt};
  for (const auto& line : expected) {
    auto read = readPasswordWithPrompt("Morvek Maintenance Token:", input.a, output.b);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, line);
  }
  ::close(output.b);
  output.b = -1;
  std::string prompts;
  for (int i = 0; i < 5; ++i) prompts += "Morvek Maintenance Token:";
  EXPECT_EQ(ReadPipe(output.a), prompts);
}

TEST(PasswordPrompt, OnATerminalEchoIsOffWhileReadingAndRestoredAfterwards) {
  Fds terminal;
  ASSERT_EQ(::openpty(&terminal.a, &terminal.b, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal.b, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  for (const bool endOfInput : {false, true}) {
    SCOPED_TRACE(endOfInput ? "end of input" : "a line");
    Result<std::optional<std::string>> read = std::optional<std::string>();
    tcflag_t echoWhileReading = ECHO;
    std::thread reader([&] {
      read = withTerminalEchoOff(terminal.b, [&] {
        termios now{};
        ::tcgetattr(terminal.b, &now);
        echoWhileReading = now.c_lflag & (ECHO | ECHONL);
        return std::optional<std::string>();
      });
      read = readPasswordWithPrompt("Morvek Maintenance Token:", terminal.b, terminal.b);
    });
    // The prompt shows once echo is off; what is typed then is not shown, the line end still is.
    const std::string prompt = ReadMasterUntil(terminal.a, "Morvek Maintenance Token:");
    EXPECT_NE(prompt.find("Morvek Maintenance Token:"), std::string::npos);
    const std::string typed = endOfInput ? std::string(1, '\x04') : "s3cret \n";  // ^D: end of input
    ASSERT_EQ(::write(terminal.a, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    reader.join();
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(echoWhileReading, static_cast<tcflag_t>(ECHONL));
    if (endOfInput) {
      EXPECT_FALSE(read->has_value());
    } else {
      EXPECT_EQ(*read, std::optional<std::string>("s3cret "));
      const std::string shown = ReadMasterUntil(terminal.a, "\n");
      EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
      EXPECT_NE(shown.find('\n'), std::string::npos);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal.b, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the saved settings are back";
  }
}

// A signal that ends the tool at the token prompt (Ctrl-C, a kill, a hang-up) gives the terminal its
// echo back first; the tool still ends of that signal. Without it the terminal was left echoing
// nothing typed after the tool had gone.
TEST(PasswordPromptProcess, ASignalAtThePromptGivesTheTerminalItsEchoBack) {
  ToolTest::ToolRoot root;
  // Everything the child needs is made before fork: only exec-safe calls run in it.
  const std::string rootVariable = "QV_ROOT=" + root.path();
  std::vector<char*> environment{const_cast<char*>(rootVariable.c_str())};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("QV_ROOT=")) environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  const char* arguments[] = {ToolTest::kTool, "unload", "-t", nullptr};
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    Fds terminal;
    ASSERT_EQ(::openpty(&terminal.a, &terminal.b, nullptr, nullptr, nullptr), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(terminal.b, 0);
      ::dup2(terminal.b, 1);
      ::execve(ToolTest::kTool, const_cast<char* const*>(arguments), environment.data());
      ::_exit(127);
    }
    const std::string shown = ReadMasterUntil(terminal.a, "Morvek Maintenance Token:");
    EXPECT_NE(shown.find("Morvek Maintenance Token:"), std::string::npos) << shown;
    termios during{};
    ASSERT_EQ(::tcgetattr(terminal.b, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u) << "echo is off while the token is read";
    ::kill(child, signo);
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the tool did not end of the signal";
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal.b, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo is back";
  }
}

}  // namespace
}  // namespace QvControlAgent

// unload, uninstall and apply-update run as the program under a temporary root, with the simulated
// kernel (qvkernsim) serving the install guard to the tool's process where a test needs the guard:
// exact standard output, standard error and exit status, the token typed through a pipe.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "Platform/KernelSim/KextState.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

using ToolTest::kTool;
using ToolTest::Outcome;

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class ControlProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "/Library/Preferences/Logging/Subsystems");
    root_.InstallLaunchctl();
    root_.InstallCsrutil();
    for (const char* stub : {"pkgutil", "installer"}) {
      std::filesystem::create_directories(root_ / "/usr/sbin");
      std::filesystem::copy_file(QV_BINARY_DIR "/Tools/Stubs/" + std::string(stub) + "/" + stub,
                                 root_ / ("/usr/sbin/" + std::string(stub)));
    }
    Platform::SetRootPrefix(root_.path());
    ASSERT_TRUE(Platform::KernelSim::InstallKextTools(QV_BINARY_DIR "/Tools/Stubs/Kext/qvkexttool"));
    for (const char* plist : {"/Library/LaunchDaemons/com.quorvantine.userdaemon.plist",
                              "/Library/LaunchDaemons/com.quorvantine.morvekd.plist"}) {
      root_.AddPlist(plist);
    }
    root_.MarkJobLoaded("com.quorvantine.userdaemon");
    root_.MarkJobLoaded("com.quorvantine.morvekd");
  }
  void TearDown() override {
    if (simulator_ > 0) {
      ::kill(simulator_, SIGTERM);
      int status = 0;
      ::waitpid(simulator_, &status, 0);
    }
  }

  // The simulated kernel with the install guard locked behind `token`, once it has published.
  void StartSimulator(const std::string& token) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string program = QV_BINARY_DIR "/Tools/qvkernsim/qvkernsim";
    simulator_ = ::fork();
    if (simulator_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("QV_ROOT", root_.path().c_str(), 1);
      ::setenv("QVKERNSIM_MAINTENANCE_TOKEN", token.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    EXPECT_EQ(std::string(line).rfind("qvkernsim: published", 0), 0u) << line;
    std::fclose(lines);
  }

  // Runs the tool with `input` on its standard input (none: /dev/null).
  Outcome RunTool(const std::vector<std::string>& arguments, const std::optional<std::string>& input = std::nullopt) {
    std::string command = "QV_ROOT=" + Quoted(root_.path()) + " " + Quoted(kTool);
    for (const auto& argument : arguments) command += " " + Quoted(argument);
    command = input ? "printf '%s' " + Quoted(*input) + " | " + command : command + " </dev/null";
    Platform::Process::Options options;
    options.timeoutTicks = Platform::TicksFromSeconds(90);
    auto result = Platform::Process::Run({"sh", "-c", command}, options);
    if (!result) {
      ADD_FAILURE() << result.error().message;
      return {};
    }
    return Outcome{result->standardOutput, result->standardError, result->exitStatus};
  }

  std::vector<std::string> KextCalls() const {
    std::vector<std::string> tools;
    for (const auto& call : Platform::KernelSim::ReadKextToolCalls()) tools.push_back(call.argv.at(0));
    return tools;
  }

  ToolTest::ToolRoot root_;
  pid_t simulator_ = -1;
};

TEST_F(ControlProcess, CommandLinesWithoutTheGuardGiveTheirTextAndStatus) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    std::string standardOutput;
    std::string standardError;
    int status;
  };
  const std::string prompt = "Morvek Maintenance Token:";
  const Case cases[] = {
      {{"unload", "-t"}, std::nullopt, prompt, "Error: Failed to read password\n", 1},
      {{"unload", "--maintenance-token"}, "\n", prompt, "Error: Maintenance token is incorrect\n", 1},
      {{"uninstall", "-t"}, std::string(201, 'x') + "\n", prompt, "Error: Maintenance token is incorrect\n", 1},
      {{"apply-update", "7"}, std::nullopt, "", "Error: No update available for /Library/QV/ECB7.module\n", 1},
      {{"apply-update", "../7"}, std::nullopt, "", "Error: Invalid build number: \"../7\"\n", 1},
      {{"unload", "-T"}, "abc\n", "Morvek sensor is unloaded\n", "", 0},
      {{"uninstall"}, "abc\n", "Morvek is uninstalled\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Outcome outcome = RunTool(c.arguments, c.input);
    EXPECT_EQ(outcome.standardOutput, c.standardOutput);
    EXPECT_EQ(outcome.standardError, c.standardError);
    EXPECT_EQ(outcome.status, c.status);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "/Library/LaunchDaemons/com.quorvantine.morvekd.plist"));
}

// Input that never ends its line (a device, an endless stream): the token is read only as far as a
// token can reach, refused as incorrect, and nothing waits for the line to end (the whole line was
// kept in memory, one byte after the other, for good).
TEST_F(ControlProcess, AnEndlessTokenLineIsRefusedWithoutReadingItAll) {
  const std::string tool = "QV_ROOT=" + Quoted(root_.path()) + " " + Quoted(kTool) + " unload -t";
  for (const std::string& command : {tool + " </dev/zero", "yes token | tr -d '\\n' | " + tool}) {
    SCOPED_TRACE(command);
    Platform::Process::Options options;
    options.timeoutTicks = Platform::TicksFromSeconds(20);
    auto result = Platform::Process::Run({"sh", "-c", command}, options);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timedOut) << "still reading";
    EXPECT_EQ(result->standardError, "Error: Maintenance token is incorrect\n");
    EXPECT_EQ(result->exitStatus, 1);
    EXPECT_TRUE(KextCalls().empty());
  }
}

TEST_F(ControlProcess, TheGuardOfAnotherProcessRefusesUnloadUntilTheTokenOpensIt) {
  StartSimulator("abc");
  Platform::KernelSim::ClearKextToolCalls();
  Outcome outcome = RunTool({"unload"});
  EXPECT_EQ(outcome.standardOutput, "");
  EXPECT_EQ(outcome.standardError, "Error: A maintenance token is required to unload. Specify one with -t.\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(KextCalls().empty()) << "no program runs";
  EXPECT_TRUE(root_.LaunchctlCalls().empty());

  outcome = RunTool({"unload", "-t"}, "wrong\n");
  EXPECT_EQ(outcome.standardError, "Error: Maintenance token is incorrect\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(KextCalls().empty());

  outcome = RunTool({"unload", "-t"}, "abc\n");
  EXPECT_EQ(outcome.standardOutput, "Morvek Maintenance Token:Morvek sensor is unloaded\n");
  EXPECT_EQ(outcome.standardError, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_FALSE(root_.JobLoaded("com.quorvantine.morvekd"));
  EXPECT_FALSE(root_.JobLoaded("com.quorvantine.userdaemon"));
}

}  // namespace
}  // namespace QvControlAgent

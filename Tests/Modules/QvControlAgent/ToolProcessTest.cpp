// The program itself, run as a process under a temporary root: what each command line prints on
// standard output and standard error, and its exit status.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "Modules/QvControlAgent/Framework/GlobalLogging.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

using ToolTest::Outcome;
using ToolTest::RunTool;

const std::string& HelpScreen() {
  static const std::string text = ToolTest::ReadFile(QV_SOURCE_DIR "/Tests/Modules/QvControlAgent/Golden/help.txt");
  return text;
}

class ToolProcess : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "/Library/Preferences/Logging/Subsystems"); }
  ToolTest::ToolRoot root_;
};

TEST_F(ToolProcess, CommandLinesGiveTheirOutputAndExitStatus) {
  ASSERT_NE(HelpScreen().find("Commands:"), std::string::npos);
  const std::string bootstrapError =
      "Error: Failed to bootstrap launch daemon service system/com.quorvantine.userdaemon\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string standardOutput;
    std::string standardError;
    int status;
  };
  // launchctl finds no job and cannot bootstrap one without its property list (status 5), so "load"
  // ends at its first step; with -v its debug and info lines come first.
  const Case cases[] = {
      {{}, HelpScreen(), "", 0},
      {{"-v"}, HelpScreen(), "", 0},
      {{"load"}, "", bootstrapError, 1},
      {{"-v", "load"}, "Loading sensor\nBootstrapping QVDaemon...\n", bootstrapError, 1},
      {{"load", "-v"}, "Loading sensor\nBootstrapping QVDaemon...\n", bootstrapError, 1},
      {{"load", "extra", "--verbose", "words"}, "Loading sensor\nBootstrapping QVDaemon...\n", bootstrapError, 1},
      {{"-v", "-v", "stats"}, "Error: Command not found: -v\n\n" + HelpScreen(), "", 1},
      {{"Load"}, "Error: Command not found: Load\n\n" + HelpScreen(), "", 1},
      {{"apply-update"}, "", "Error: The command apply-update is not available in this build\n", 1},
  };
  root_.InstallLaunchctl();
  root_.InstallCsrutil();
  for (const Case& c : cases) {
    SCOPED_TRACE(ToolTest::CommandLine(c.arguments));
    const Outcome outcome = RunTool(root_, c.arguments);
    EXPECT_EQ(outcome.standardOutput, c.standardOutput);
    EXPECT_EQ(outcome.standardError, c.standardError);
    EXPECT_EQ(outcome.status, c.status);
  }
  EXPECT_FALSE(root_.JobLoaded("com.quorvantine.morvekd")) << "load stops at the first failed job";
}

TEST_F(ToolProcess, ProgramThatCannotBeStartedIsAFailedStepNotACrash) {
  // No launchctl under the root: each run answers 127, so the job counts as absent and cannot be
  // bootstrapped.
  const Outcome outcome = RunTool(root_, {"-v", "load"});
  EXPECT_EQ(outcome.standardOutput, "Loading sensor\nBootstrapping QVDaemon...\n");
  EXPECT_EQ(outcome.standardError,
            "Error: Failed to bootstrap launch daemon service system/com.quorvantine.userdaemon\n");
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(ToolProcess, WritesItsUnifiedLogProfileToKeepDebugMessages) {
  ASSERT_EQ(RunTool(root_, {}).status, 0);
  ASSERT_TRUE(
      std::filesystem::exists(root_ / "/Library/Preferences/Logging/Subsystems/com.quorvantine.morvekctl.plist"));
  auto profile = QVMOSLogConfigProfile::logConfigProfileWithSubsystem(kLoggingSubsystem);
  EXPECT_EQ(profile->objectForKeyedSubscript(QVMOSLogConfigurationCategoryDefault),
            QVMOSLogLevel::initWithEnable(3, 3));
}

TEST_F(ToolProcess, UnwritableProfileIsReportedAndTheRunGoesOn) {
  std::filesystem::remove_all(root_ / "/Library");
  const Outcome outcome = RunTool(root_, {"-v"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.standardOutput, HelpScreen());
  EXPECT_NE(outcome.standardError.find("] Could not setup os_log profile: "), std::string::npos)
      << outcome.standardError;
}

}  // namespace
}  // namespace QvControlAgent

// Starting and stopping the launchd jobs through the launchctl stub: which launchctl calls run for
// which answers, the errors, and the pauses of the confirming bootouts on a manual clock.

#include <gtest/gtest.h>

#include "Modules/QvControlAgent/LaunchDaemons/LaunchDaemons.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

class LaunchDaemonsTest : public ToolTest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_.InstallLaunchctl();
  }
  // Runs `operation` while advancing the manual clock by 15 s at each pause; the number of pauses.
  int Run(const std::function<void()>& operation) {
    return ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(15), operation);
  }
  ToolTest::ToolRoot root_;
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
  const LaunchDaemon& morvekd_ = LaunchDaemons::morvekd();
};

TEST_F(LaunchDaemonsTest, TheTwoJobs) {
  const auto& all = LaunchDaemons::all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].nickname, "QVDaemon");
  EXPECT_EQ(all[0].serviceName, "com.quorvantine.userdaemon");
  EXPECT_EQ(all[0].servicePath, "/Library/LaunchDaemons/com.quorvantine.userdaemon.plist");
  EXPECT_EQ(all[0].executablePath, "/Library/QV/QVDaemon");
  EXPECT_EQ(all[0].updatePath, "/Library/QV/QVDaemon.new");
  EXPECT_EQ(all[1].nickname, "morvekd");
  EXPECT_EQ(all[1].serviceTarget(), "system/com.quorvantine.morvekd");
  EXPECT_EQ(all[1].servicePath, "/Library/LaunchDaemons/com.quorvantine.morvekd.plist");
  EXPECT_EQ(all[1].executablePath, "/Library/QV/morvekd");
  EXPECT_EQ(all[1].updatePath, "/Library/QV/morvekd.new");
  EXPECT_EQ(all[1].description(), "morvekd");
}

TEST_F(LaunchDaemonsTest, BootstrapOfALoadedJobRunsNothingElseAndLogsNothing) {
  root_.MarkJobLoaded("com.quorvantine.morvekd");
  EXPECT_TRUE(morvekd_.bootstrap().has_value());
  EXPECT_EQ(root_.LaunchctlCalls(), std::vector<std::string>{"print system/com.quorvantine.morvekd"});
  EXPECT_TRUE(Logged(QVMLogFlagInfo).empty());
}

TEST_F(LaunchDaemonsTest, BootstrapLoadsTheJobFromItsPropertyListUnderTheRoot) {
  root_.AddPlist(morvekd_.servicePath);
  ASSERT_TRUE(morvekd_.bootstrap().has_value());
  EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd"));
  EXPECT_EQ(root_.LaunchctlCalls(), (std::vector<std::string>{"print system/com.quorvantine.morvekd",
                                                              "bootstrap system " + (root_ / morvekd_.servicePath)}));
  EXPECT_EQ(Logged(QVMLogFlagInfo), std::vector<std::string>{"Bootstrapping morvekd..."});
}

TEST_F(LaunchDaemonsTest, BootstrapThatFailsIsABootstrapError) {
  root_.SetLaunchctlAnswers({"113", "5"});
  auto result = morvekd_.bootstrap();
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().as<LaunchctlBootstrapError>(), nullptr);
  EXPECT_EQ(result.error().description(), "Failed to bootstrap launch daemon service system/com.quorvantine.morvekd");
  EXPECT_EQ(root_.LaunchctlCalls().size(), 2u);
}

TEST_F(LaunchDaemonsTest, ShutdownFollowsLaunchctlStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // print, bootout, confirming bootouts
    bool succeeds;
    int pauses;
  };
  const Case cases[] = {
      {"job absent: nothing else runs", {"113"}, true, 0},
      {"removed at once, confirmed gone", {"0", "0", "3"}, true, 0},
      {"removal under way (36), then gone", {"0", "36", "3"}, true, 0},
      {"still there twice, gone on the third confirmation", {"0", "36", "0", "0", "3"}, true, 2},
      {"first bootout finds no job (3)", {"0", "3"}, false, 0},
      {"first bootout fails otherwise", {"0", "5"}, false, 0},
      {"confirming bootout answering 0 counts as failed", {"0", "0", "0", "0", "0"}, false, 2},
      {"confirming bootout failing otherwise", {"0", "36", "5", "36", "1"}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_ / "/var/qvstubs/launchctl/calls");
    root_.SetLaunchctlAnswers(c.answers);
    Result<void> result;
    const int pauses = Run([&] { result = morvekd_.shutdown(); });
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      ASSERT_NE(result.error().as<LaunchctlBootoutError>(), nullptr);
      EXPECT_EQ(result.error().description(),
                "Failed to shut down launch daemon service system/com.quorvantine.morvekd");
    }
    EXPECT_EQ(pauses, c.pauses);
    // Every scripted answer was asked for, and nothing more.
    const auto calls = root_.LaunchctlCalls();
    ASSERT_EQ(calls.size(), c.answers.size());
    EXPECT_EQ(calls[0], "print system/com.quorvantine.morvekd");
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], "bootout system/com.quorvantine.morvekd");
  }
}

// A print that launchctl never answered (it could not be started, or a signal ended it) says nothing
// about the job: the shutdown fails instead of reporting a job that may still run as gone.
TEST_F(LaunchDaemonsTest, ShutdownFailsWhenLaunchctlDoesNotAnswerThePrint) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::string launchctl = root_ / "/bin/launchctl";
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(launchctl); }},
      {"not executable", [&] { ToolTest::WriteFile(launchctl, "#!/bin/sh\nexit 0\n"); }},
      {"killed", [&] { ToolTest::WriteFile(launchctl, "#!/bin/sh\nkill -KILL $$\n", true); }},
      {"crashed", [&] { ToolTest::WriteFile(launchctl, "#!/bin/sh\nkill -SEGV $$\n", true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(launchctl);
    c.arrange();
    Result<void> result;
    EXPECT_EQ(Run([&] { result = morvekd_.shutdown(); }), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().as<LaunchctlBootoutError>(), nullptr);
  }
}

TEST_F(LaunchDaemonsTest, ShutdownOfALoadedJobLogsAndRemovesIt) {
  root_.MarkJobLoaded("com.quorvantine.userdaemon");
  Result<void> result;
  EXPECT_EQ(Run([&] { result = LaunchDaemons::QVDaemon().shutdown(); }), 0);
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(root_.JobLoaded("com.quorvantine.userdaemon"));
  EXPECT_EQ(Logged(QVMLogFlagInfo),
            std::vector<std::string>{"Shutting down launch daemon service system/com.quorvantine.userdaemon ..."});
  EXPECT_EQ(root_.LaunchctlCalls().size(), 3u);
}

}  // namespace
}  // namespace QvControlAgent

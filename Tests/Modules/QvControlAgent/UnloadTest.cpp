// The unload command in-process against the stubs: the guard check, the token path, the five unload
// attempts on a manual clock, and the daemons shut down only after the extension is gone.

#include <gtest/gtest.h>

#include <algorithm>

#include "Modules/QvControlAgent/InstallGuard/InstallGuard.h"
#include "Modules/QvControlAgent/Unload/UnloadCommand.h"
#include "Modules/QvControlAgent/Unload/UnloadSensor.h"
#include "Tests/Modules/QvControlAgent/SensorRootFixture.h"

namespace QvControlAgent {
namespace {

class Unload : public ToolTest::SensorRootTest {
 protected:
  Result<std::string> RunUnload(const std::vector<std::string>& arguments) { return RunCommand(UnloadCommand(), arguments); }
};

TEST_F(Unload, ParsingAsksForTheTokenOnlyForTheExactFlags) {
  const UnloadCommand command;
  EXPECT_EQ(command.usage(), "unload [--maintenance-token|-t]");
  EXPECT_EQ(command.help(), "unload Quorvantine Morvek sensor, optionally prompt for maintenance token");
  EXPECT_FALSE(command.hidden());
  struct Case {
    std::vector<std::string> arguments;
    bool prompts;
  };
  const Case cases[] = {{{}, false},
                        {{"-t"}, true},
                        {{"--maintenance-token"}, true},
                        {{"stray", "words", "-t"}, true},
                        {{"-T"}, false},
                        {{"--maintenance-token=x"}, false},
                        {{"-tt", "--token", "t"}, false}};
  for (const Case& c : cases) {
    auto action = command.parse(c.arguments);
    ASSERT_TRUE(action.has_value());
    const auto* unload = dynamic_cast<const UnloadAction*>(action->get());
    ASSERT_NE(unload, nullptr);
    EXPECT_EQ(unload->promptForToken, c.prompts) << ::testing::PrintToString(c.arguments);
  }
}

TEST_F(Unload, UnloadsTheExtensionThenShutsDownMorvekdThenQVDaemon) {
  auto result = RunUnload({});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(*result, "Morvek sensor is unloaded");
  EXPECT_FALSE(KextLoaded());
  EXPECT_FALSE(JobsLoaded());
  EXPECT_EQ(KextTools(), (std::vector<std::string>{"kextstat", "kextunload", "kextstat"}));
  EXPECT_EQ(Platform::KernelSim::ReadKextToolCalls()[1].argv,
            (std::vector<std::string>{"kextunload", "-b", "com.quorvantine.sensor"}));
  const auto info = Logged(QVMLogFlagInfo);
  const std::vector<std::string> order{"Kext com.quorvantine.sensor unloading...", "Kext com.quorvantine.sensor is unloaded",
                                       "morvekd is shut down", "QVDaemon is shut down"};
  std::vector<std::string> seen;
  for (const auto& line : info) {
    if (std::ranges::find(order, line) != order.end()) seen.push_back(line);
  }
  EXPECT_EQ(seen, order);
  EXPECT_EQ(Logged(QVMLogFlagDebug).front(), "Unloading sensor");
}

TEST_F(Unload, AnExtensionNotLoadedIsReportedUnloadedWithoutKextunload) {
  SetKextLoaded(false);
  ASSERT_TRUE(unloadSensor().has_value());
  EXPECT_EQ(KextTools(), (std::vector<std::string>{"kextstat"}));
  const auto info = Logged(QVMLogFlagInfo);
  EXPECT_NE(std::ranges::find(info, "Kext com.quorvantine.sensor is unloaded"), info.end());
  EXPECT_FALSE(JobsLoaded()) << "the daemons are still shut down";
}

TEST_F(Unload, GuardEnabledWithoutTokenRunsNoProgram) {
  sensor_.SetGuardLocked(true);
  auto result = RunUnload({"stray"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "A maintenance token is required to unload. Specify one with -t.");
  EXPECT_TRUE(KextTools().empty());
  EXPECT_TRUE(root_.LaunchctlCalls().empty());
  EXPECT_TRUE(KextLoaded());
}

TEST_F(Unload, ALongerIdBeginningWithTheSensorsCountsAsLoaded) {
  SetKextLoaded(false);
  auto state = Platform::KernelSim::KextState::Load();
  state->MarkLoaded("com.quorvantine.sensor.QVAA", "/k/QVAA.kext");
  ASSERT_TRUE(state->Save());
  auto loaded = kextIsLoaded("com.quorvantine.sensor");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(*loaded);
  EXPECT_EQ(Platform::KernelSim::ReadKextToolCalls().back().argv,
            (std::vector<std::string>{"kextstat", "-list-only", "-bundle-id", "com.quorvantine.sensor"}));
  SetKextLoaded(false);
  state = Platform::KernelSim::KextState::Load();
  state->MarkUnloaded("com.quorvantine.sensor.QVAA");
  ASSERT_TRUE(state->Save());
  EXPECT_FALSE(kextIsLoaded("com.quorvantine.sensor").value_or(true));
}

TEST_F(Unload, KextunloadAlwaysFailingTakesFiveAttemptsAndShutsNothingDown) {
  SetKextLoaded(true, /*failUnload=*/true);
  Result<void> result;
  const int pauses =
      ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(5), [&] { result = unloadSensor(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<KextUnloadFailure>(), nullptr);
  EXPECT_FALSE(result.error().description().empty()) << "kextunload's standard error is the message";
  EXPECT_EQ(pauses, 4);
  const auto tools = KextTools();
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "kextunload"), 5);
  EXPECT_TRUE(root_.LaunchctlCalls().empty());
  EXPECT_TRUE(JobsLoaded());
}

TEST_F(Unload, AnExtensionThatStaysLoadedOrAListingThatFailsIsTheError) {
  // A kextunload that succeeds without unloading anything.
  ToolTest::WriteFile(root_ / "/sbin/kextunload", "#!/bin/sh\nexit 0\n", true);
  Result<void> result;
  int pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(5),
                                      [&] { result = unloadKext("com.quorvantine.sensor"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "Kext com.quorvantine.sensor is still loaded");
  EXPECT_EQ(pauses, 4);

  std::filesystem::remove(root_ / "/usr/sbin/kextstat");
  pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(5),
                                  [&] { result = unloadKext("com.quorvantine.sensor"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<KextstatError>(), nullptr);
  EXPECT_EQ(result.error().description(), "Failed to list active kexts");
  EXPECT_EQ(pauses, 4);
}

TEST_F(Unload, WithATokenTheGuardIsUnlockedBeforeAnythingIsUnloaded) {
  sensor_.SetGuardLocked(true);
  ToolTest::ScopedStdin input("abc\n");
  auto result = RunUnload({"-t"});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(sensor_.GuardWrites(), (std::vector<std::string>{"unlock:abc"}));
  EXPECT_FALSE(KextLoaded());
  EXPECT_FALSE(JobsLoaded());
  const auto info = Logged(QVMLogFlagInfo);
  ASSERT_GE(info.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 5),
            (std::vector<std::string>{"Waiting for InstallGuard to be ready...", "Unlocking InstallGuard...",
                                      "Maintenance token accepted", "Waiting for InstallGuard to be disabled...",
                                      "Kext com.quorvantine.sensor unloading..."}));
}

TEST_F(Unload, TokenFailuresUnloadNothing) {
  struct Case {
    const char* typed;
    std::string error;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"", "Failed to read password", {}},
      {"\n", "Maintenance token is incorrect", {}},
      {"wrong\n", "Maintenance token is incorrect", {"unlock:wrong"}},
      {" abc\n", "Maintenance token is incorrect", {"unlock: abc"}},  // blanks are not trimmed
  };
  sensor_.SetGuardLocked(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Platform::KernelSim::ClearKextToolCalls();
    auto before = sensor_.GuardWrites().size();
    ToolTest::ScopedStdin input(c.typed);
    auto result = RunUnload({"--maintenance-token"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), c.error);
    auto writes = sensor_.GuardWrites();
    EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()), c.writes);
    EXPECT_TRUE(KextTools().empty());
    EXPECT_TRUE(KextLoaded());
  }
}

}  // namespace
}  // namespace QvControlAgent

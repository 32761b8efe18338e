// The uninstall command in-process against the stubs: what is removed and logged, which receipts are
// forgotten, the log profiles, and the failures that stop it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Modules/QvControlAgent/Uninstall/UninstallCommand.h"
#include "Tests/Modules/QvControlAgent/SensorRootFixture.h"

namespace QvControlAgent {
namespace {

namespace fs = std::filesystem;

class Uninstall : public ToolTest::SensorRootTest {
 protected:
  void SetUp() override {
    SensorRootTest::SetUp();
    fs::create_directories(root_ / kProfiles);
  }
  Result<std::string> RunUninstall(const std::vector<std::string>& arguments) { return RunCommand(UninstallCommand(), arguments); }
  void SetReceipts(const std::vector<std::string>& ids) const {
    std::string text;
    for (const auto& id : ids) text += id + "\n";
    ToolTest::WriteFile(root_ / "/var/qvstubs/pkgutil/receipts", text);
  }
  std::vector<std::string> Receipts() const {
    return ToolTest::Lines(ToolTest::ReadFile(root_ / "/var/qvstubs/pkgutil/receipts"));
  }
  std::vector<std::string> Info() const {
    std::vector<std::string> lines;
    for (const auto& line : Logged(QVMLogFlagInfo)) {
      if (line.starts_with("Removed")) lines.push_back(line);
    }
    return lines;
  }
  static constexpr const char* kProfiles = "/Library/Preferences/Logging/Subsystems";
};

TEST_F(Uninstall, RemovesFilesReceiptsAndProfilesOfTheProductOnly) {
  ToolTest::WriteFile(root_ / "/Library/QV/kexts/Sensor.kext/Info.plist", "x");
  for (const char* name : {"com.quorvantine.", "com.quorvantine.morvekctl.plist", "Com.quorvantine.x.plist",
                           "com.other.plist", "com.quorvantinex.plist"}) {
    ToolTest::WriteFile(root_ / (std::string(kProfiles) + "/" + name), "p");
  }
  SetReceipts({"com.quorvantine.sensor", "com.other.vendor", "com.quorvantine.unknown", "com.quorvantine.morvek.config"});
  auto result = RunUninstall({});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(*result, "Morvek is uninstalled");
  EXPECT_FALSE(KextLoaded());
  EXPECT_FALSE(JobsLoaded());
  for (const auto& path : uninstallRemovalList()) EXPECT_FALSE(fs::exists(root_ / path)) << path;
  EXPECT_EQ(Receipts(), (std::vector<std::string>{"com.other.vendor", "com.quorvantine.unknown"}));
  std::vector<std::string> profiles;
  for (const auto& entry : fs::directory_iterator(root_ / kProfiles)) profiles.push_back(entry.path().filename());
  std::ranges::sort(profiles);
  EXPECT_EQ(profiles, (std::vector<std::string>{"Com.quorvantine.x.plist", "com.other.plist", "com.quorvantinex.plist"}));
  auto removed = Info();
  std::ranges::sort(removed.begin() + 3, removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"Removed /Library/LaunchDaemons/com.quorvantine.userdaemon.plist",
                                               "Removed /Library/LaunchDaemons/com.quorvantine.morvekd.plist",
                                               "Removed /Library/QV", "Removed receipt for com.quorvantine.morvek.config",
                                               "Removed receipt for com.quorvantine.sensor"}));
  const auto calls = StubCalls("pkgutil");
  EXPECT_EQ(calls.front(), "--pkgs");
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(Uninstall, NothingPresentLogsNothingAndForgetsNothing) {
  for (const auto& path : uninstallRemovalList()) fs::remove_all(root_ / path);
  auto result = RunUninstall({});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_TRUE(Info().empty());
  EXPECT_EQ(StubCalls("pkgutil"), (std::vector<std::string>{"--pkgs"}));
  const auto info = Logged(QVMLogFlagInfo);
  EXPECT_NE(std::ranges::find(info, "Sensor is unloaded"), info.end());
}

TEST_F(Uninstall, GuardEnabledWithoutTokenTouchesNoFile) {
  sensor_.SetGuardLocked(true);
  auto result = RunUninstall({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "A maintenance token is required to unload. Specify one with -t.");
  for (const auto& path : uninstallRemovalList()) EXPECT_TRUE(fs::exists(root_ / path)) << path;
  EXPECT_TRUE(StubCalls("pkgutil").empty());
  EXPECT_TRUE(KextTools().empty());
}

TEST_F(Uninstall, WithATokenTheGuardIsReset) {
  sensor_.SetGuardLocked(true);
  ToolTest::ScopedStdin input("abc\n");
  auto result = RunUninstall({"x", "-t"});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(sensor_.GuardWrites(), (std::vector<std::string>{"reset:abc"}));
  EXPECT_EQ(sensor_.GuardResets(), 1u);
  const auto info = Logged(QVMLogFlagInfo);
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 4),
            (std::vector<std::string>{"Waiting for InstallGuard to be ready...", "Resetting InstallGuard credentials...",
                                      "Maintenance token reset", "Waiting for InstallGuard to be disabled..."}));
}

TEST_F(Uninstall, WithoutTheFlagItNeverReadsStandardInput) {
  ToolTest::ScopedStdin input("abc\n");
  ASSERT_TRUE(RunUninstall({}).has_value());
  char byte = 0;
  EXPECT_EQ(::read(0, &byte, 1), 1) << "the typed line is still unread";
  EXPECT_TRUE(sensor_.GuardWrites().empty());
}

TEST_F(Uninstall, FailuresEndTheCommandWithTheirError) {
  struct Case {
    const char* name;
    std::function<void(const ToolTest::ToolRoot&)> arrange;
    std::string error;
    bool profilesRemain;
  };
  const Case cases[] = {
      {"listing fails",
       [](const auto& root) { ToolTest::WriteFile(root / "/var/qvstubs/pkgutil/fail-pkgs", ""); },
       "Failed to list package receipts", true},
      {"forgetting fails",
       [](const auto& root) { ToolTest::WriteFile(root / "/var/qvstubs/pkgutil/fail-forget", ""); },
       "Failed to remove package receipt for com.quorvantine.sensor", true},
      {"no profile directory", [](const auto& root) { fs::remove_all(root / kProfiles); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "/var/qvstubs/pkgutil");
    fs::create_directories(root_ / kProfiles);
    ToolTest::WriteFile(root_ / (std::string(kProfiles) + "/com.quorvantine.a.plist"), "p");
    SetReceipts({"com.quorvantine.sensor"});
    c.arrange(root_);
    auto result = RunUninstall({});
    ASSERT_FALSE(result.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().description(), c.error);
    } else {
      EXPECT_NE(result.error().description().find("No such file or directory"), std::string::npos)
          << result.error().description();
      EXPECT_TRUE(Receipts().empty()) << "the listing fails only after every other step";
    }
    EXPECT_EQ(fs::exists(root_ / (std::string(kProfiles) + "/com.quorvantine.a.plist")), c.profilesRemain);
  }
}

// Without a launchctl that answers, whether the daemons still run is unknown: the uninstall stops
// before it removes the files they run from.
TEST_F(Uninstall, ALaunchctlThatCannotRunStopsItBeforeAnyFileIsRemoved) {
  fs::remove(root_ / "/bin/launchctl");
  auto result = RunUninstall({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "Failed to shut down launch daemon service system/com.quorvantine.morvekd");
  for (const auto& path : uninstallRemovalList()) EXPECT_TRUE(fs::exists(root_ / path)) << path;
  EXPECT_TRUE(StubCalls("pkgutil").empty());
}

TEST_F(Uninstall, AnItemThatCannotBeRemovedIsWarnedAboutAndStopsTheRemoval) {
  // A file where the folder of the property lists should be: the paths inside it cannot even be
  // looked at (not a directory), which is no "nothing there".
  fs::remove_all(root_ / "/Library/LaunchDaemons");
  ToolTest::WriteFile(root_ / "/Library/LaunchDaemons", "not a folder");
  auto result = RunUninstall({});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().description().find("Not a directory"), std::string::npos) << result.error().description();
  const auto warnings = Logged(QVMLogFlagWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to remove /Library/LaunchDaemons/com.quorvantine.userdaemon.plist: "));
  EXPECT_TRUE(fs::exists(root_ / "/Library/QV"));
}

}  // namespace
}  // namespace QvControlAgent

// The load command: the policy check with the csrutil stub and the real sqlite3 on a policy database
// under the root, the wait for the kernel sensor on a manual clock, and loading end to end in-process
// with the launchctl stub.

#include <gtest/gtest.h>

#include "Modules/QvControlAgent/LaunchDaemons/LaunchDaemons.h"
#include "Modules/QvControlAgent/Load/LoadCommand.h"
#include "Modules/QvControlAgent/Load/LoadSensor.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace QvControlAgent {
namespace {

const std::string kBlanketQuery =
    "select * from kext_policy_mdm where team_id='Q7V2M9K4R8' and allowed=1 and bundle_id is null";
const std::string kUserQuery = "select * from kext_policy where bundle_id='com.quorvantine.sensor' and allowed=1";
const std::string kMdmQuery = "select * from kext_policy_mdm where bundle_id='com.quorvantine.sensor' and allowed=1";

class KextPolicy : public ToolTest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_.InstallCsrutil();
    root_.InstallRecordingSqlite();
  }
  ToolTest::ToolRoot root_;
};

TEST_F(KextPolicy, OnlyAStatusEndingInEnabledMeansProtectionIsOn) {
  struct Case {
    const char* status;
    bool enabled;
  };
  const Case cases[] = {
      {"System Integrity Protection status: enabled.\n", true},
      {"  System Integrity Protection status: enabled.\n\n\t ", true},
      {"System Integrity Protection status: disabled.\n", false},
      {"System Integrity Protection status: unknown (Custom Configuration).\n\nConfiguration:\n\tKext Signing: "
       "disabled\n\nThis is an unsupported configuration.\n",
       false},
      {"System Integrity Protection status: Enabled.\n", false},  // case-sensitive
      {"System Integrity Protection status: enabled\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    root_.SetCsrutilStatus(c.status);
    EXPECT_EQ(isSIPEnabled(), c.enabled) << c.status;
  }
  EXPECT_EQ(root_.CsrutilCalls().size(), std::size(cases));
  EXPECT_EQ(root_.CsrutilCalls()[0], "status");
}

TEST_F(KextPolicy, ApprovalsAreLookedUpInOrderUntilOneMatches) {
  struct Case {
    const char* name;
    std::string status;
    std::string rows;
    bool approved;
    std::vector<std::string> queries;
  };
  const std::string on = "System Integrity Protection status: enabled.\n";
  const Case cases[] = {
      {"protection off: no query", "System Integrity Protection status: disabled.\n", "", true, {}},
      {"custom configuration: no query",
       "System Integrity Protection status: unknown (Custom Configuration).\n",
       "",
       true,
       {}},
      {"blanket approval skips the per-id queries",
       on,
       "insert into kext_policy_mdm values ('Q7V2M9K4R8', null, 1);",
       true,
       {kBlanketQuery}},
      {"approved by the user",
       on,
       "insert into kext_policy values ('Q7V2M9K4R8', 'com.quorvantine.sensor', 1);",
       true,
       {kBlanketQuery, kUserQuery}},
      {"approved only by device management",
       on,
       "insert into kext_policy_mdm values ('Q7V2M9K4R8', 'com.quorvantine.sensor', 1);",
       true,
       {kBlanketQuery, kUserQuery, kMdmQuery}},
      {"nothing approved", on, "", false, {kBlanketQuery, kUserQuery, kMdmQuery}},
      {"rows that refuse approve nothing",
       on,
       "insert into kext_policy_mdm values ('Q7V2M9K4R8', null, 0);"
       "insert into kext_policy values ('Q7V2M9K4R8', 'com.quorvantine.sensor', 0);"
       "insert into kext_policy_mdm values ('OTHERTEAM1', null, 1);"
       "insert into kext_policy values ('Q7V2M9K4R8', 'com.quorvantine.other', 1);",
       false,
       {kBlanketQuery, kUserQuery, kMdmQuery}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "/var/db");
    std::filesystem::remove(root_ / "/sqlite3.queries");
    root_.SetCsrutilStatus(c.status);
    root_.MakePolicyDatabase(c.rows);
    auto result = checkKextPolicy();
    EXPECT_EQ(result.has_value(), c.approved);
    if (!c.approved) {
      ASSERT_NE(result.error().as<KextApprovalError>(), nullptr);
      EXPECT_EQ(result.error().description(),
                "System policy prevents loading of Quorvantine kernel extension ID com.quorvantine.sensor");
    }
    EXPECT_EQ(root_.SqliteQueries(), c.queries);
  }
}

TEST_F(KextPolicy, UnreadableDatabaseCountsAsNoApproval) {
  // No database at all: sqlite3 fails to open it read-only and prints nothing.
  auto result = checkKextPolicy();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<KextApprovalError>(), nullptr);
  EXPECT_EQ(root_.SqliteQueries().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "/var/db/SystemPolicyConfiguration/KextPolicy"))
      << "the database is opened read-only";
}

TEST(KextPolicyUri, DatabasePathIsPlacedUnderTheRootAndEncoded) {
  ToolTest::ToolRoot root;
  const std::string odd = root / "/odd root?#%";
  std::filesystem::create_directories(odd + "/usr/bin");
  std::filesystem::copy_file(QV_BINARY_DIR "/Tools/Stubs/csrutil/csrutil", odd + "/usr/bin/csrutil");
  ToolTest::WriteFile(odd + "/usr/bin/sqlite3", "#!/bin/sh\nexec sqlite3 \"$@\"\n", true);
  Platform::SetRootPrefix(odd);
  EXPECT_EQ(Paths::kextPolicyDbUnderRoot(),
            "file://" + root.path() + "/odd%20root%3F%23%25/var/db/SystemPolicyConfiguration/KextPolicy?mode=ro");
  std::filesystem::create_directories(odd + "/var/db/SystemPolicyConfiguration");
  auto made = Platform::Process::Run({"sqlite3", odd + "/var/db/SystemPolicyConfiguration/KextPolicy",
                                      "create table kext_policy_mdm (team_id text, bundle_id text, allowed integer);"
                                      "insert into kext_policy_mdm values ('Q7V2M9K4R8', null, 1);"});
  ASSERT_TRUE(made.has_value() && made->Succeeded());
  EXPECT_TRUE(checkKextPolicy().has_value()) << "the blanket approval is found through the encoded URI";
  Platform::SetRootPrefix(root.path());
}

class SensorWait : public ToolTest::LoggedTest {
 protected:
  void TearDown() override {
    Platform::Sysctl::RemoveValue(kSensorPresenceSysctl);
    LoggedTest::TearDown();
  }
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
};

TEST_F(SensorWait, SensorAppearingAfterTenSecondsEndsTheWaitAtTheEleventhAttempt) {
  const std::uint64_t start = clock_.ContinuousTicks();
  int attempts = 0;
  Platform::Sysctl::SetProvider(kSensorPresenceSysctl, {}, [&]() -> std::optional<Platform::Sysctl::Bytes> {
    ++attempts;
    if (clock_.ContinuousTicks() - start < Platform::TicksFromSeconds(10)) return std::nullopt;
    return Platform::Sysctl::Bytes{1, 2, 3, 4};
  });
  Result<void> result;
  const int pauses =
      ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1), [&] { result = waitUntilSensorIsLoaded(); });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(attempts, 11);
  EXPECT_EQ(pauses, 10);
}

TEST_F(SensorWait, SensorNeverAppearingFailsAfterThirtyAttempts) {
  int attempts = 0;
  Platform::Sysctl::SetProvider(kSensorPresenceSysctl, {}, [&]() -> std::optional<Platform::Sysctl::Bytes> {
    ++attempts;
    return std::nullopt;
  });
  Result<void> result;
  const int pauses =
      ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1), [&] { result = waitUntilSensorIsLoaded(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<SensorNotLoadedError>(), nullptr);
  EXPECT_EQ(result.error().description(), "The kernel sensor failed to load.");
  EXPECT_EQ(attempts, 30);
  EXPECT_EQ(pauses, 29);
}

class LoadSensor : public ToolTest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    root_.InstallLaunchctl();
    root_.InstallCsrutil();
    root_.InstallRecordingSqlite();
    root_.SetCsrutilStatus("System Integrity Protection status: enabled.\n");
    root_.MakePolicyDatabase("insert into kext_policy values ('Q7V2M9K4R8', 'com.quorvantine.sensor', 1);");
    for (const auto& daemon : LaunchDaemons::all()) root_.AddPlist(daemon.servicePath);
  }
  void TearDown() override {
    Platform::Sysctl::RemoveValue(kSensorPresenceSysctl);
    LoggedTest::TearDown();
  }
  std::vector<std::string> Verbs() const {
    std::vector<std::string> verbs;
    for (const auto& call : root_.LaunchctlCalls()) verbs.push_back(call.substr(0, call.find(" system")));
    return verbs;
  }
  ToolTest::ToolRoot root_;
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
};

TEST_F(LoadSensor, StartsBothJobsInOrderChecksThePolicyAndFindsTheSensor) {
  Platform::Sysctl::SetValue(kSensorPresenceSysctl, {}, {1});
  auto action = LoadCommand().parse({"ignored", "-t"});
  ASSERT_TRUE(action.has_value());
  auto text = (*action)->run();
  ASSERT_TRUE(text.has_value()) << text.error().description();
  EXPECT_EQ(*text, "Morvek sensor is loaded");
  EXPECT_TRUE(root_.JobLoaded("com.quorvantine.userdaemon"));
  EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd"));
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"print", "bootstrap", "print", "bootstrap"}));
  EXPECT_EQ(root_.LaunchctlCalls()[0], "print system/com.quorvantine.userdaemon");
  EXPECT_EQ(Logged(QVMLogFlagInfo), (std::vector<std::string>{"Bootstrapping QVDaemon...", "QVDaemon is bootstrapped",
                                                              "Bootstrapping morvekd...", "morvekd is bootstrapped",
                                                              "Quorvantine kexts are approved", "Sensor is loaded"}));
  EXPECT_EQ(Logged(QVMLogFlagDebug).front(), "Loading sensor");
}

TEST_F(LoadSensor, JobsAlreadyLoadedAreNotBootstrappedButStillReported) {
  Platform::Sysctl::SetValue(kSensorPresenceSysctl, {}, {1});
  root_.MarkJobLoaded("com.quorvantine.userdaemon");
  root_.MarkJobLoaded("com.quorvantine.morvekd");
  ASSERT_TRUE(loadSensor().has_value());
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"print", "print"}));
  const auto info = Logged(QVMLogFlagInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), "QVDaemon is bootstrapped"), 1);
  EXPECT_EQ(std::count(info.begin(), info.end(), "morvekd is bootstrapped"), 1);
}

TEST_F(LoadSensor, EachFailureEndsTheLoadWhereItHappens) {
  // QVDaemon cannot be started: morvekd is not tried, the policy is not read.
  std::filesystem::remove(root_ / LaunchDaemons::QVDaemon().servicePath);
  auto result = loadSensor();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<LaunchctlBootstrapError>(), nullptr);
  EXPECT_EQ(Verbs(), (std::vector<std::string>{"print", "bootstrap"}));
  EXPECT_TRUE(root_.SqliteQueries().empty());

  // Both started, the policy refuses: no wait for the sensor; the jobs stay started.
  root_.AddPlist(LaunchDaemons::QVDaemon().servicePath);
  std::filesystem::remove_all(root_ / "/var/db");
  int asked = 0;
  Platform::Sysctl::SetProvider(kSensorPresenceSysctl, {}, [&]() -> std::optional<Platform::Sysctl::Bytes> {
    ++asked;
    return std::nullopt;
  });
  result = loadSensor();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().as<KextApprovalError>(), nullptr);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(root_.JobLoaded("com.quorvantine.userdaemon"));
  EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd"));

  // Approved, but the sensor never appears.
  root_.SetCsrutilStatus("System Integrity Protection status: disabled.\n");
  Result<std::string> text;
  const int pauses = ToolTest::RunAdvancing(clock_, Platform::TicksFromSeconds(1), [&] { text = LoadAction().run(); });
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().description(), "The kernel sensor failed to load.");
  EXPECT_EQ(asked, 30);
  EXPECT_EQ(pauses, 29);
}

}  // namespace
}  // namespace QvControlAgent

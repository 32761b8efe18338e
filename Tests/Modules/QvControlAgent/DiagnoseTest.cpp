// The diagnose command as a process under a temporary root (the sysdiagnose and open stubs, the real
// tar and ls, the daemon stopped), and its steps in-process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "Modules/QvControlAgent/Diagnose/DiagnoseSteps.h"
#include "Platform/KernelSim/KextState.h"
#include "Platform/KernelSim/SensorSysctls.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"
#include "Tests/Source/Morvekd/ChildProcess.h"
#include "Tests/Support/InotifyRace.h"

namespace QvControlAgent {
namespace {

using ToolTest::Outcome;
using ToolTest::RunTool;
using namespace std::chrono_literals;

const std::string kDone = "Morvek sensor diagnostics are complete. Please send this file to Quorvantine Support: ";
const std::string kNoServiceLine =
    "XPC connection error: Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\" "
    "UserInfo={Detail=Connection to service named com.quorvantine.morvekd.Service, Function=statisticsWithReply:}";

// Runs the real tar on `archive`: its sorted listing, or one member's content.
std::vector<std::string> Listing(const std::string& archive) {
  auto listed = Platform::Process::Run({"tar", "tzf", archive});
  EXPECT_TRUE(listed.has_value() && listed->Succeeded());
  auto lines = ToolTest::Lines(listed ? listed->standardOutput : "");
  std::sort(lines.begin(), lines.end());
  return lines;
}
std::string Member(const std::string& archive, const std::string& member) {
  auto read = Platform::Process::Run({"tar", "xzOf", archive, member});
  EXPECT_TRUE(read.has_value() && read->Succeeded()) << member;
  return read ? read->standardOutput : "";
}
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

class DiagnoseProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "/Library/Preferences/Logging/Subsystems");
    std::filesystem::create_directories(root_ / "/tmp");
    root_.InstallDiagnoseTools();
    ToolTest::WriteFile(root_ / "/Library/QV/registry.base", "agent identity");
    ToolTest::WriteFile(root_ / "/Library/QV/x.tmp", "scratch");
    ToolTest::WriteFile(root_ / "/Library/QV/Logs/deep/y.tmp", "scratch");
    ToolTest::WriteFile(root_ / "/Library/QV/Logs/deep/kept.log", "kept");
    ToolTest::WriteFile(root_ / "/Library/QV/Quarantine/a.bin", "quarantined contents");
    ToolTest::WriteFile(root_ / "/Library/QV/Quarantine/a_quarantine.qvq", "metadata");
    ToolTest::WriteFile(root_ / "/Library/QV/Quarantine/nested/b_quarantine.qvq", "not where metadata lies");
    ToolTest::WriteFile(root_ / "/Library/Extensions/Example.kext/Info.plist", "<plist/>");
    ToolTest::WriteFile(root_ / "/var/db/SystemPolicyConfiguration/KextPolicy", "policy database");
  }
  // Runs "diagnose" with the daemon stopped (the statistics wait shortened).
  Outcome Diagnose() const { return RunTool(root_, {"diagnose"}, {"MORVEKCTL_STATS_WAIT_MS=200"}); }
  // The archive named by the last line of a successful run, checked for its place and name: in a
  // private folder of the temporary folder, named as that folder with ".tgz" appended.
  std::string ArchiveOf(const Outcome& outcome) const {
    const auto lines = ToolTest::Lines(outcome.standardOutput);
    if (lines.empty() || !lines.back().starts_with(kDone)) {
      ADD_FAILURE() << outcome.standardOutput;
      return "";
    }
    const std::string archive = lines.back().substr(kDone.size());
    const std::string prefix = root_ / "/tmp/morvekctl_diagnose_";
    const std::string folder = archive.substr(0, prefix.size() + 8);
    EXPECT_TRUE(archive.starts_with(prefix) && archive == folder + folder.substr(root_.path().size() + 4) + ".tgz")
        << archive;
    struct stat info {};
    EXPECT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode) && (info.st_mode & 0777) == 0700 && info.st_uid == ::geteuid()) << folder;
    EXPECT_EQ(Entries(folder), std::vector<std::string>{archive}) << "the work directory is removed";
    return archive;
  }

  ToolTest::ToolRoot root_;
};

TEST_F(DiagnoseProcess, GathersEverythingIntoAnArchiveOnlyItsOwnerCanRead) {
  const Outcome outcome = Diagnose();
  ASSERT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(outcome.standardError, "");
  const std::string archive = ArchiveOf(outcome);
  EXPECT_EQ(ToolTest::Lines(outcome.standardOutput), (std::vector<std::string>{kNoServiceLine, kDone + archive}));

  struct stat info {};
  ASSERT_EQ(::stat(archive.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string folder = std::filesystem::path(archive).parent_path().string();
  EXPECT_EQ(Entries(root_ / "/tmp"), std::vector<std::string>{folder});

  const std::string name = std::filesystem::path(archive).stem().string();
  const std::string work = folder + "/" + name;
  std::vector<std::string> expected{name + "/",
                                    name + "/KextPolicy",
                                    name + "/LibraryQV/",
                                    name + "/LibraryQV/Logs/",
                                    name + "/LibraryQV/Logs/deep/",
                                    name + "/LibraryQV/Logs/deep/kept.log",
                                    name + "/LibraryQV/Quarantine/",
                                    name + "/LibraryQV/Quarantine/a_quarantine.qvq",
                                    name + "/LibraryQV/registry.base",
                                    name + "/ls-LibraryExtensions.txt",
                                    name + "/morvekctl-stats.txt",
                                    name + "/sysctl-qv-end.txt",
                                    name + "/sysctl-qv-start.txt",
                                    name + "/sysdiagnose_report.txt"};
  EXPECT_EQ(Listing(archive), expected);
  EXPECT_EQ(Member(archive, name + "/morvekctl-stats.txt"), "error");
  EXPECT_EQ(Member(archive, name + "/KextPolicy"), "policy database");
  EXPECT_EQ(Member(archive, name + "/LibraryQV/Quarantine/a_quarantine.qvq"), "metadata");
  EXPECT_NE(Member(archive, name + "/ls-LibraryExtensions.txt").find(" Example.kext\n"), std::string::npos);
  EXPECT_EQ(root_.StubCalls("sysdiagnose"), std::vector<std::string>{"-n -b -f " + work + " -u"});
  EXPECT_EQ(root_.StubCalls("open"), std::vector<std::string>{"-R " + archive});
}

// Any user can make names in the temporary folder. The moment diagnose makes its folder there, a user
// (uid/gid 65534) takes the archive's name that follows from it, as a plain file and as a link to a
// root-only file: diagnose still makes its archive, and neither the user's file nor the root-only file
// is touched.
TEST_F(DiagnoseProcess, AUserTakingTheArchivesNameInTheTemporaryFolderChangesNothing) {
  const std::string tmp = root_ / "/tmp";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const std::string secret = root_ / "/secret";
  ToolTest::WriteFile(secret, "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  for (const bool asLink : {false, true}) {
    SCOPED_TRACE(asLink ? "a link" : "a file");
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) std::filesystem::remove_all(entry.path());
    ASSERT_TRUE(TestSupport::PinCallerToOneCpu());
    TestSupport::RaceStep step;
    step.watched = tmp;
    step.mask = IN_CREATE;
    step.uid = step.gid = 65534;
    step.action = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        const std::string taken = entry.path().string() + ".tgz";
        if (asLink) {
          (void)::symlink(secret.c_str(), taken.c_str());
        } else if (const int fd = ::open(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); fd >= 0) {
          (void)!::write(fd, "mine", 4);
          ::close(fd);
        }
      }
    };
    TestSupport::InotifyRacer racer(step);
    ASSERT_TRUE(racer.Armed());
    const Outcome outcome = Diagnose();
    ASSERT_TRUE(racer.Fired());
    ASSERT_EQ(outcome.status, 0) << outcome.standardError;
    const std::string archive = ArchiveOf(outcome);
    EXPECT_EQ(Listing(archive).size(), 14u);
    const std::string taken = std::filesystem::path(archive).parent_path().string() + ".tgz";
    struct stat info {};
    ASSERT_EQ(::lstat(taken.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    if (!asLink) EXPECT_EQ(ToolTest::ReadFile(taken), "mine");
    EXPECT_EQ(ToolTest::ReadFile(secret), "root only");
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

// Failing steps leave their items out without a word; a failing open does not matter either.
TEST_F(DiagnoseProcess, FailingStepsAreLeftOutSilently) {
  root_.SetStubStatus("sysdiagnose", 1);
  root_.SetStubStatus("open", 1);
  std::filesystem::remove(root_ / "/var/db/SystemPolicyConfiguration/KextPolicy");
  const Outcome outcome = Diagnose();
  ASSERT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(outcome.standardError, "");
  const std::string archive = ArchiveOf(outcome);
  EXPECT_EQ(ToolTest::Lines(outcome.standardOutput), (std::vector<std::string>{kNoServiceLine, kDone + archive}));
  const auto listing = Listing(archive);
  const std::string name = std::filesystem::path(archive).stem().string();
  EXPECT_EQ(std::count(listing.begin(), listing.end(), name + "/sysdiagnose_report.txt"), 0);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), name + "/KextPolicy"), 0);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), name + "/morvekctl-stats.txt"), 1);
}

// With the simulated kernel serving the root (the sensor loaded, the guard locked), both snapshots hold
// the "qv" tree's values as sysctl prints them.
TEST_F(DiagnoseProcess, SnapshotsHoldTheKernelsQvTree) {
  Platform::KernelSim::KextState kexts;
  kexts.MarkLoaded(Platform::KernelSim::SensorSysctls::kSensorBundleId, "/Library/QV/kexts/Sensor.kext/");
  ASSERT_TRUE(kexts.Save());
  ChildProcess kernel({QV_BINARY_DIR "/Tools/qvkernsim/qvkernsim"}, {"QV_ROOT=" + root_.path()});
  ASSERT_TRUE(kernel.WaitForLine("qvkernsim: published MorvekAgent under " + root_.path(), 60s)) << kernel.Output();

  const Outcome outcome = Diagnose();
  ASSERT_EQ(outcome.status, 0) << outcome.standardError;
  const std::string archive = ArchiveOf(outcome);
  const std::string name = std::filesystem::path(archive).stem().string();
  const std::string tree = "qv.config: 0x01000000\nqv.control.installguard: Enabled\n";
  EXPECT_EQ(Member(archive, name + "/sysctl-qv-start.txt"), tree);
  EXPECT_EQ(Member(archive, name + "/sysctl-qv-end.txt"), tree);
  EXPECT_EQ(root_.StubCalls("sysctl"), (std::vector<std::string>{"qv", "qv"}));
  kernel.Signal(SIGTERM);
  EXPECT_EQ(kernel.WaitForExit(60s), 0) << kernel.Output();
}

TEST_F(DiagnoseProcess, AFailingTarLeavesNeitherWorkDirectoryNorArchive) {
  ToolTest::WriteFile(root_ / "/usr/bin/tar", "#!/bin/sh\nexit 2\n", true);
  const Outcome outcome = Diagnose();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.standardOutput, kNoServiceLine + "\n");
  // The work directory named is the one in the private folder, named as that folder.
  const std::string prefix = "Error: Failed to compress file://" + root_.path() + "/tmp/";
  ASSERT_TRUE(outcome.standardError.starts_with(prefix) && outcome.standardError.size() > prefix.size() + 27)
      << outcome.standardError;
  const std::string name = outcome.standardError.substr(prefix.size(), 27);
  EXPECT_TRUE(name.starts_with("morvekctl_diagnose_") && outcome.standardError == prefix + name + "/" + name + "/\n")
      << outcome.standardError;
  EXPECT_TRUE(Entries(root_ / "/tmp").empty());
  EXPECT_TRUE(root_.StubCalls("open").empty());
}

// A file-size limit (a full disk as a process meets it): the copy over the limit and then tar fail
// like any failing step, and the tool reports it and cleans up. The limit's signal ended the tool in
// the middle of the copy, leaving the work directory with its part of /Library/QV in /tmp.
TEST_F(DiagnoseProcess, AFileSizeLimitFailsTheStepsInsteadOfEndingTheTool) {
  // Bytes that do not compress, so the archive cannot stay under the limit either.
  std::mt19937 random(7);
  std::string large(256 * 1024, '\0');
  for (char& c : large) c = static_cast<char>(random());
  ToolTest::WriteFile(root_ / "/Library/QV/large.bin", large);
  Platform::Process::Options options;
  options.timeoutTicks = Platform::TicksFromSeconds(60);
  // 64 blocks of 512 bytes (sh's unit): 32 KiB.
  auto result = Platform::Process::Run({"sh", "-c",
                                        "ulimit -f 64 && exec env QV_ROOT=\"$0\" "
                                        "MORVEKCTL_STATS_WAIT_MS=200 \"$1\" diagnose",
                                        root_.path(), ToolTest::kTool},
                                       options);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->Exited()) << "ended by signal " << result->terminatingSignal;
  EXPECT_EQ(result->exitStatus, 1);
  EXPECT_TRUE(result->standardError.starts_with("Error: Failed to compress file://")) << result->standardError;
  EXPECT_TRUE(Entries(root_ / "/tmp").empty()) << "neither work directory nor archive stays";
}

TEST_F(DiagnoseProcess, TwoRunsAtOnceGetTwoArchives) {
  auto first = std::async(std::launch::async, [&] { return Diagnose(); });
  const Outcome second = Diagnose();
  const Outcome other = first.get();
  ASSERT_EQ(second.status, 0);
  ASSERT_EQ(other.status, 0);
  EXPECT_NE(ArchiveOf(second), ArchiveOf(other));
  EXPECT_EQ(Entries(root_ / "/tmp").size(), 2u);
}

TEST(DiagnoseSteps, ErrorTextsAndCapturedOutput) {
  EXPECT_EQ(ProcessExecutionError("/usr/sbin/sysctl", 255).description(),
            "Executing /usr/sbin/sysctl terminated with exit code 255.");
  EXPECT_EQ(ProcessExecutionError("", 1).description(), "Executing <none> terminated with exit code 1.");
  EXPECT_EQ(CompressError("/tmp/morvekctl_diagnose_ab12CD34").description(),
            "Failed to compress file:///tmp/morvekctl_diagnose_ab12CD34/");
  EXPECT_EQ(CompressError("/tmp/a b%").description(), "Failed to compress file:///tmp/a%20b%25/");

  // What a failing program wrote stays in the file; the file is emptied first.
  ToolTest::ToolRoot root;
  ToolTest::WriteFile(root / "/usr/bin/partly", "#!/bin/sh\necho \"partial $1\"\nexit 3\n", true);
  const std::string output = root / "/out.txt";
  ToolTest::WriteFile(output, "old text that is longer");
  auto captured = Diagnose::capture(output, "/usr/bin/partly", {"run"});
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error().description(), "Executing /usr/bin/partly terminated with exit code 3.");
  EXPECT_EQ(ToolTest::ReadFile(output), "partial run\n");
  // A folder at the output path: nothing runs.
  std::filesystem::create_directories(root / "/folder");
  auto unopened = Diagnose::capture(root / "/folder", "/usr/bin/partly", {"again"});
  ASSERT_FALSE(unopened.has_value());
  EXPECT_EQ(unopened.error().as<ProcessExecutionError>(), nullptr) << unopened.error().description();
}

// An archive name already taken (here by a link an attacker planted) is never written through.
TEST(DiagnoseSteps, CompressNeverWritesThroughAnExistingArchivePath) {
  ToolTest::ToolRoot root;
  ToolTest::WriteFile(root / "/tmp/work/file.txt", "data");
  ToolTest::WriteFile(root / "/victim", "untouched");
  std::filesystem::create_symlink(root / "/victim", root / "/tmp/work.tgz");
  auto compressed = Diagnose::compress(root / "/tmp/work", std::nullopt);
  ASSERT_FALSE(compressed.has_value());
  EXPECT_EQ(compressed.error().description(), "Failed to compress file://" + root.path() + "/tmp/work/");
  EXPECT_EQ(ToolTest::ReadFile(root / "/victim"), "untouched");
}

// The work folder is named after the program: a name that starts with "-" is archived as a name.
TEST(DiagnoseSteps, AFolderNameThatLooksLikeAnOptionIsArchivedAsAName) {
  ToolTest::ToolRoot root;
  root.InstallDiagnoseTools();
  ToolTest::WriteFile(root / "/tmp/--remove-files_diagnose/file.txt", "data");
  auto compressed = Diagnose::compress(root / "/tmp/--remove-files_diagnose", std::nullopt);
  ASSERT_TRUE(compressed.has_value()) << compressed.error().description();
  EXPECT_EQ(*compressed, root / "/tmp/--remove-files_diagnose.tgz");
  const auto listing = Listing(*compressed);
  EXPECT_NE(std::ranges::find(listing, "--remove-files_diagnose/file.txt"), listing.end());
  EXPECT_EQ(ToolTest::ReadFile(root / "/tmp/--remove-files_diagnose/file.txt"), "data");
}

}  // namespace
}  // namespace QvControlAgent

namespace QvControlAgent {
namespace {

// The daemon keeps writing temporaries beside its files and renaming them while diagnose copies
// /Library/QV: an entry that goes between the listing and its copy is simply not copied, and the rest
// of the folder still is (one vanished temporary ended the whole copy).
TEST(DiagnoseCopyConcurrency, EntriesThatVanishDuringTheCopyDoNotEndIt) {
  ToolTest::ToolRoot root;
  const std::string qv = root / "/Library/QV";
  for (int i = 0; i < 20; ++i) ToolTest::WriteFile(qv + "/kept/" + std::to_string(i) + ".log", "kept");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (unsigned n = 0; !stop.load(); ++n) {
      const std::string name = qv + "/churn" + std::to_string(n % 64) + ".tmp";
      ToolTest::WriteFile(name, "t");
      std::filesystem::remove(name);
      std::filesystem::create_directories(qv + "/folder" + std::to_string(n % 8) + "/inner");
      std::filesystem::remove_all(qv + "/folder" + std::to_string(n % 8));
    }
  });
  int failed = 0, incomplete = 0;
  for (int round = 0; round < 100; ++round) {
    const std::string work = root / ("/work" + std::to_string(round));
    std::filesystem::create_directories(work);
    if (!Diagnose::gatherContentsOfQuorvantineFolder(work).has_value()) ++failed;
    for (int i = 0; i < 20; ++i) {
      if (!std::filesystem::exists(work + "/LibraryQV/kept/" + std::to_string(i) + ".log")) {
        ++incomplete;
        break;
      }
    }
    std::filesystem::remove_all(work);
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(incomplete, 0);
}

}  // namespace
}  // namespace QvControlAgent

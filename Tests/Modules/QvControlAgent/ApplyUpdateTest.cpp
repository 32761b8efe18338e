// The apply-update command in-process against the stubs and the real tar: the route choice, the
// module and package swaps, the loader configs byte for byte, the legacy layout, and that the sensor
// is loaded again whatever the swap did.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "Modules/QvControlAgent/Update/ApplyUpdateCommand.h"
#include "Modules/QvControlAgent/Update/ApplyUpdateErrors.h"
#include "Modules/QvControlAgent/Update/UpdateFiles.h"
#include "Platform/Process/Process.h"
#include "Tests/Modules/QvControlAgent/SensorRootFixture.h"
#include "Tests/Support/FifoWait.h"
#include "Tests/Support/InotifyRace.h"

namespace QvControlAgent {
namespace {

namespace fs = std::filesystem;

class ApplyUpdate : public ToolTest::SensorRootTest {
 protected:
  void SetUp() override {
    SensorRootTest::SetUp();
    sensor_.ForceConfigPresent(true);  // the kernel support daemon would load it again
    ToolTest::WriteFile(Qv("QVDaemon"), "old daemon", true);
    ToolTest::WriteFile(Qv("morvekd"), "old morvekd", true);
  }
  std::string Qv(const std::string& name) const { return root_ / ("/Library/QV/" + name); }

  // The scripts module: a tar archive that brings morvekd.new and a script.
  void MakeModules(const std::string& build) const {
    const std::string staging = root_ / "/staging";
    ToolTest::WriteFile(staging + "/morvekd.new", "new morvekd " + build, true);
    ToolTest::WriteFile(staging + "/scripts/helper.sh", "#!/bin/sh\n", true);
    auto made = Platform::Process::Run(
        {"tar", "-cf", Qv("QvScripts" + build + ".module"), "-C", staging, "morvekd.new", "scripts"});
    ASSERT_TRUE(made.has_value() && made->Succeeded());
    ToolTest::WriteFile(Qv("ECB" + build + ".module"), "bundle");
    ToolTest::WriteFile(Qv("QvDaemon" + build + ".module"), "new daemon " + build, true);
  }

  // An install directory with only the old executables, for each case of a table.
  void StartAfresh() const {
    fs::remove_all(root_ / "/Library/QV");
    fs::remove_all(root_ / "/staging");
    ToolTest::WriteFile(Qv("QVDaemon"), "old daemon", true);
    ToolTest::WriteFile(Qv("morvekd"), "old morvekd", true);
  }

  Result<std::string> Run(const std::vector<std::string>& arguments) {
    return RunCommand(ApplyUpdateCommand(), arguments);
  }
  std::vector<std::string> Info() const { return Logged(QVMLogFlagInfo); }
  bool Said(const std::string& line) const {
    const auto info = Info();
    return std::ranges::find(info, line) != info.end();
  }
};

TEST_F(ApplyUpdate, CommandIsHiddenAndTakesTheFirstArgumentAsBuildNumber) {
  const ApplyUpdateCommand command;
  EXPECT_TRUE(command.hidden());
  EXPECT_EQ(command.usage(), "apply-update");
  EXPECT_EQ(command.help(), "apply a Quorvantine Morvek sensor update");
  auto numbered = command.parse({"7", "8"});
  ASSERT_TRUE(numbered.has_value());
  const auto* action = dynamic_cast<const ApplyUpdateAction*>(numbered->get());
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->buildNumber, "7");
  EXPECT_EQ(action->ecbModule, "/Library/QV/ECB7.module");
  EXPECT_EQ(action->qvScriptsModule, "/Library/QV/QvScripts7.module");
  EXPECT_EQ(action->qvDaemonModule, "/Library/QV/QvDaemon7.module");
  EXPECT_EQ(action->pkgModule, "/Library/QV/Pkg7.module");
  EXPECT_EQ(action->pkg, "/Library/QV/Pkg7.pkg");
  EXPECT_EQ(Info(), (std::vector<std::string>{"Initializing update for build number 7"}));
  auto legacy = command.parse({});
  ASSERT_TRUE(legacy.has_value());
  EXPECT_NE(dynamic_cast<const ApplyUpdateLegacyAction*>(legacy->get()), nullptr);
}

TEST_F(ApplyUpdate, MissingUpdateFilesStopNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> present;
    std::string error;
  };
  const Case cases[] = {
      {"no scripts module",
       {"7", "8"},
       {"ECB7.module", "QvDaemon7.module"},
       "No update available for /Library/QV/QvScripts7.module"},
      {"nothing", {"7"}, {}, "No update available for /Library/QV/ECB7.module"},
      {"no daemon module",
       {"7"},
       {"ECB7.module", "QvScripts7.module"},
       "No update available for /Library/QV/QvDaemon7.module"},
      {"modules of another build",
       {"7"},
       {"ECB8.module", "QvScripts8.module", "QvDaemon8.module", "Pkg8.module"},
       "No update available for /Library/QV/ECB7.module"},
      {"legacy without morvekd.new",
       {},
       {"QVDaemon.new", "com.quorvantine.morvekd.plist"},
       "No update available for morvekd"},
      {"legacy without QVDaemon.new", {}, {"morvekd.new"}, "No update available for QVDaemon"},
      {"legacy without the property list",
       {},
       {"QVDaemon.new", "morvekd.new"},
       "No update available for com.quorvantine.morvekd.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.present) ToolTest::WriteFile(Qv(name), "x");
    auto result = Run(c.arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().as<NoUpdateAvailableError>(), nullptr);
    EXPECT_EQ(result.error().description(), c.error);
    EXPECT_TRUE(KextTools().empty());
    EXPECT_TRUE(root_.LaunchctlCalls().empty());
    for (const auto& name : c.present) fs::remove(Qv(name));
  }
}

TEST_F(ApplyUpdate, BuildNumbersOtherThanDigitsAreRefusedBeforeAnythingStops) {
  for (const char* number : {"../../tmp/x", "", "7a", "7/", " 7", "-7"}) {
    SCOPED_TRACE(number);
    auto result = Run({number});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().as<InvalidBuildNumberError>(), nullptr);
    EXPECT_TRUE(KextTools().empty());
  }
}

TEST_F(ApplyUpdate, ModuleRouteSwapsTheDaemonsAndWritesTheLoaderConfig) {
  MakeModules("7");
  ToolTest::WriteFile(Qv("loader.config"), std::string("/Library/QV/ECB6.module") + '\0');
  auto result = Run({"7"});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(*result, "Morvek sensor update applied successfully");
  const std::string loader = ToolTest::ReadFile(Qv("loader.config"));
  EXPECT_EQ(loader.size(), 24u);
  EXPECT_EQ(loader, std::string("/Library/QV/ECB7.module") + '\0');
  EXPECT_EQ(ToolTest::ReadFile(Qv("oldloader.config")), std::string("/Library/QV/ECB6.module") + '\0');
  EXPECT_EQ(ToolTest::ReadFile(Qv("QVDaemon")), "new daemon 7");
  EXPECT_EQ(ToolTest::ReadFile(Qv("morvekd")), "new morvekd 7");
  EXPECT_FALSE(fs::exists(Qv("QvDaemon7.module")));
  EXPECT_FALSE(fs::exists(Qv("morvekd.new")));
  EXPECT_TRUE(fs::exists(Qv("scripts/helper.sh")));
  EXPECT_TRUE(fs::exists(Qv("ECB7.module"))) << "the bundle is left for the kernel support daemon";
  EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd") && root_.JobLoaded("com.quorvantine.userdaemon"));
  const std::vector<std::string> expected{"Initializing update for build number 7", "Starting sensor update",
                                          "Unloaded Sensor", "Loaded new sensor"};
  for (const auto& line : expected) EXPECT_TRUE(Said(line)) << line;
  EXPECT_TRUE(Logged(QVMLogFlagWarn).empty());
}

TEST_F(ApplyUpdate, PreviousLoaderConfigGetsItsTerminatorOnlyWhenItLacksOne) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> old;
  };
  const Case cases[] = {
      {"terminated", std::string("/Library/QV/ECB6.module") + '\0', std::string("/Library/QV/ECB6.module") + '\0'},
      {"not terminated", std::string("/Library/QV/ECB6.module"), std::string("/Library/QV/ECB6.module") + '\0'},
      {"empty", std::string(), std::string(1, '\0')},
      {"inner NUL kept", std::string("a\0b", 3), std::string("a\0b\0", 4)},
      {"no loader config", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Qv("loader.config"));
    fs::remove(Qv("oldloader.config"));
    MakeModules("7");
    if (c.before) ToolTest::WriteFile(Qv("loader.config"), *c.before);
    const auto warnings = Logged(QVMLogFlagWarn).size();
    ASSERT_TRUE(Run({"7"}).has_value());
    EXPECT_EQ(fs::exists(Qv("oldloader.config")), c.old.has_value());
    if (c.old) EXPECT_EQ(ToolTest::ReadFile(Qv("oldloader.config")), *c.old);
    const bool fixed = c.before && (c.before->empty() || c.before->back() != '\0');
    EXPECT_EQ(Logged(QVMLogFlagWarn).size() - warnings, fixed ? 1u : 0u);
    EXPECT_EQ(ToolTest::ReadFile(Qv("loader.config")), std::string("/Library/QV/ECB7.module") + '\0');
  }
}

TEST_F(ApplyUpdate, PackageRouteIsTakenWhenThePackageIsPresentAndCanBeRetried) {
  ToolTest::WriteFile(Qv("Pkg7.module"), "package 7");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto result = Run({"7"});
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(ToolTest::ReadFile(Qv("Pkg7.pkg")), "package 7");
  }
  EXPECT_EQ(ToolTest::ReadFile(root_ / "/var/qvstubs/installer/installed/Pkg7.pkg"), "package 7");
  const auto calls = StubCalls("installer");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "-package " + Qv("Pkg7.pkg") + " -target " + root_.path() + "/");
  EXPECT_FALSE(fs::exists(Qv("loader.config"))) << "the module route did not run";
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(root_ / "/Library/QV")) leftovers.push_back(entry.path().filename());
  std::ranges::sort(leftovers);
  EXPECT_EQ(leftovers, (std::vector<std::string>{"Pkg7.module", "Pkg7.pkg", "QVDaemon", "morvekd"}))
      << "no temporary copy stays behind";
}

// A copy of the package killed part-way leaves its temporary beside the package; the next update's copy
// takes it away, while a temporary that a live writer holds stays.
TEST_F(ApplyUpdate, WhatAKilledPackageCopyLeftIsSweptByTheNextUpdate) {
  const std::string package(8 * 64 * 1024, 'p');
  ToolTest::WriteFile(Qv("Pkg7.module"), package);
  const std::string live = Qv(".update-0123456789abcdef.tmp");
  ToolTest::WriteFile(live, "live");
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // The copy runs in a child process, killed right after its third write to the temporary.
  ASSERT_TRUE(TestSupport::PinCallerToOneCpu());
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::atomic<pid_t> copier{0};
  TestSupport::InotifyRacer racer(
      {.watched = Qv(""), .mask = IN_MODIFY, .name = "", .skip = 2, .action = [&] { ::kill(copier.load(), SIGKILL); }});
  ASSERT_TRUE(racer.Armed());
  const pid_t pid = ::fork();
  if (pid == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    ::_exit(UpdateFiles::copyReplacing("/Library/QV/Pkg7.module", "/Library/QV/Pkg7.pkg") ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  copier = pid;
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_TRUE(racer.Fired());
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy ended before it was killed";
  EXPECT_FALSE(fs::exists(Qv("Pkg7.pkg")));

  // Everything in the install directory but the update's own files and the live temporary.
  auto litter = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root_ / "/Library/QV")) {
      const std::string name = entry.path().filename();
      if (name != "Pkg7.module" && name != "Pkg7.pkg" && name != "QVDaemon" && name != "morvekd" &&
          entry.path() != live) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  const auto left = litter();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(left.front()), 3u * 64 * 1024) << "killed part-way";
  // What a killed copy of an earlier tool version left: the package's name, "." and six characters.
  ToolTest::WriteFile(Qv("Pkg7.pkg.x1Y2z3"), "earlier");
  // Not a temporary of any writer.
  ToolTest::WriteFile(Qv("Pkg7.pkg.notes"), "kept");

  auto result = Run({"7"});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(ToolTest::ReadFile(Qv("Pkg7.pkg")), package);
  EXPECT_EQ(litter(), std::vector<fs::path>{Qv("Pkg7.pkg.notes")}) << "a killed copy's temporary is still there";
  EXPECT_EQ(ToolTest::ReadFile(live), "live") << "a live writer's temporary was taken";
  ::close(held);
}

// tar run as root recreates FIFOs and device nodes, so a scripts module can leave one where the update
// reads, copies or sweeps. None is ever opened: opening a device runs its driver (a watchdog arms, a
// tape rewinds), opening a FIFO releases a writer waiting on it. The null device stands in here.
TEST_F(ApplyUpdate, NoDeviceOrFifoThatAModuleLeftIsOpened) {
  auto device = [](const std::string& path) { ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0); };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool succeeds;
    std::vector<std::string> special;  // their names after the update
  };
  const Case cases[] = {
      {"named like temporaries",
       [&] {
         ASSERT_EQ(::mkfifo(Qv(".update-00000000000000ff.tmp").c_str(), 0600), 0);
         device(Qv("Pkg7.pkg.Abc123"));  // the earlier naming
         ToolTest::WriteFile(Qv("Pkg7.module"), "package");
       },
       true,
       {".update-00000000000000ff.tmp", "Pkg7.pkg.Abc123"}},
      {"package", [&] { device(Qv("Pkg7.module")); }, false, {"Pkg7.module"}},
      {"scripts module",
       [&] {
         MakeModules("7");
         fs::remove(Qv("QvScripts7.module"));
         device(Qv("QvScripts7.module"));
       },
       false,
       {"QvScripts7.module"}},
      {"loader config, read as the previous one",
       [&] {
         MakeModules("7");
         device(Qv("loader.config"));
       },
       true,
       {"oldloader.config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    c.arrange();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, Qv("").c_str(), IN_OPEN), 0);

    const auto result = Run({"7"});
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? *result : result.error().description());
    // Each open raised its event before the open returned: all of them are queued by now.
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) opened.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    for (const std::string& name : c.special) {
      EXPECT_EQ(std::ranges::count(opened, name), 0) << name << " was opened";
      EXPECT_TRUE(fs::exists(Qv(name)) && !fs::is_regular_file(Qv(name))) << name;
    }
    EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd") && root_.JobLoaded("com.quorvantine.userdaemon"));
  }
}

// A link where the package is read is refused, and a second name of a root-only file is copied no more
// readable than that file: neither hands a root-only file's bytes to everyone.
TEST_F(ApplyUpdate, APackageThatIsALinkExposesNoRootOnlyFile) {
  const std::string secret = root_ / "/outside/secret";
  const std::string staging = root_ / "/staging";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool refused;
  };
  const Case cases[] = {
      {"symbolic link brought by the scripts module",
       [&] {
         // An earlier module update unpacks the link into the install directory.
         MakeModules("7");
         fs::create_symlink(secret, staging + "/Pkg8.module");
         ASSERT_TRUE(Platform::Process::Run(
                         {"tar", "-cf", Qv("QvScripts7.module"), "-C", staging, "morvekd.new", "Pkg8.module"})
                         ->Succeeded());
         ASSERT_TRUE(Run({"7"}).has_value());
         ASSERT_TRUE(fs::is_symlink(Qv("Pkg8.module")));
       },
       true},
      {"second name of a root-only file",
       [&] {
         ToolTest::WriteFile(Qv("simplestore.plist"), "secret");
         ASSERT_EQ(::chmod(Qv("simplestore.plist").c_str(), 0600), 0);
         ASSERT_EQ(::link(Qv("simplestore.plist").c_str(), Qv("Pkg8.module").c_str()), 0);
       },
       true},
      // A file anyone may read in a folder only root may enter: its mode does not protect it, its
      // folder does. (tar makes such a second name from a hard-link member.)
      {"second name of a file in a root-only folder",
       [&] {
         const std::string folder = Qv("Quarantine");
         ToolTest::WriteFile(folder + "/item", "private");
         ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
         ASSERT_EQ(::link((folder + "/item").c_str(), Qv("Pkg8.module").c_str()), 0);
       },
       true},
      {"root-only package",
       [&] {
         ToolTest::WriteFile(Qv("Pkg8.module"), "package");
         ASSERT_EQ(::chmod(Qv("Pkg8.module").c_str(), 0600), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "/Library/QV");
    fs::remove_all(staging);
    fs::remove_all(root_ / "/var/qvstubs/installer");
    ToolTest::WriteFile(Qv("QVDaemon"), "old daemon", true);
    ToolTest::WriteFile(Qv("morvekd"), "old morvekd", true);
    ToolTest::WriteFile(secret, "secret");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    c.arrange();

    const auto result = Run({"8"});
    EXPECT_EQ(!result.has_value(), c.refused);
    struct stat copied {};
    const bool written = ::lstat(Qv("Pkg8.pkg").c_str(), &copied) == 0;
    EXPECT_EQ(written, !c.refused);
    if (written) EXPECT_EQ(copied.st_mode & 07777, 0600u) << "the copy is readable by others";
    EXPECT_EQ(StubCalls("installer").size(), c.refused ? 0u : 1u);
    EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd") && root_.JobLoaded("com.quorvantine.userdaemon"));
  }
}

TEST_F(ApplyUpdate, FailedSwapStillLoadsTheSensorAndReportsTheSwapError) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"installer fails",
       [&] {
         ToolTest::WriteFile(Qv("Pkg7.module"), "package");
         ToolTest::WriteFile(root_ / "/var/qvstubs/installer/exit", "1");
         ToolTest::WriteFile(root_ / "/var/qvstubs/installer/stdout", "out;");
         ToolTest::WriteFile(root_ / "/var/qvstubs/installer/stderr", "err");
       },
       "Failed to update Morvek Sensor files: out;err"},
      {"scripts module is no archive",
       [&] {
         MakeModules("7");
         ToolTest::WriteFile(Qv("QvScripts7.module"), "not a tar archive");
       },
       ""},
      {"morvekd.new missing",
       [&] {
         MakeModules("7");
         const std::string staging = root_ / "/empty";
         fs::create_directories(staging);
         ToolTest::WriteFile(staging + "/other", "x");
         ASSERT_TRUE(
             Platform::Process::Run({"tar", "-cf", Qv("QvScripts7.module"), "-C", staging, "other"})->Succeeded());
       },
       "Failed to update Morvek Sensor files: No such file or directory"},
      // tar would wait for a writer for ever, with the sensor already unloaded.
      {"scripts module is a FIFO",
       [&] {
         MakeModules("7");
         fs::remove(Qv("QvScripts7.module"));
         ASSERT_EQ(::mkfifo(Qv("QvScripts7.module").c_str(), 0600), 0);
       },
       "Failed to update Morvek Sensor files: Invalid argument"},
      // Every file the update reads in the install directory is refused as a link.
      {"scripts module is a symbolic link",
       [&] {
         MakeModules("7");
         fs::create_directories(root_ / "/outside");
         fs::rename(Qv("QvScripts7.module"), root_ / "/outside/scripts.tar");
         fs::create_symlink(root_ / "/outside/scripts.tar", Qv("QvScripts7.module"));
       },
       "Failed to update Morvek Sensor files: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "/Library/QV");
    fs::remove_all(root_ / "/var/qvstubs/installer");
    ToolTest::WriteFile(Qv("QVDaemon"), "old daemon", true);
    ToolTest::WriteFile(Qv("morvekd"), "old morvekd", true);
    c.arrange();
    // A FIFO brought as the scripts module must be refused, not handed to tar to wait on for ever.
    auto ran = std::async(std::launch::async, [this] { return Run({"7"}); });
    ASSERT_TRUE(TestSupport::ReadyWithoutWaitingOnFifo(ran, Qv("QvScripts7.module"))) << "the swap waited on a file";
    auto result = ran.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().as<FailedToUpdateError>(), nullptr);
    if (c.error.empty()) {
      // The tool's own message survives: tar's complaint is in the error, not only in the debug log.
      const std::string text = result.error().description();
      const std::string prefix = "Failed to update Morvek Sensor files: ";
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_EQ(text.find(prefix, 1), std::string::npos) << text;
      EXPECT_NE(text.find("tar: "), std::string::npos) << text;
    } else {
      EXPECT_EQ(result.error().description(), c.error);
    }
    EXPECT_TRUE(Said("Loaded old sensor due to update error"));
    EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd") && root_.JobLoaded("com.quorvantine.userdaemon"))
        << "loaded again";
    EXPECT_FALSE(fs::exists(Qv("loader.config")));
  }
}

// Hostile scripts modules: nothing outside the install directory is written. tar refuses members with
// "..", strips a leading "/", and extracts a symbolic link as it is; the loader configs are then read and
// written without following one (a link named loader.config, renamed to oldloader.config, had the
// missing terminator appended to the file it points to).
TEST_F(ApplyUpdate, AHostileScriptsModuleWritesNothingOutsideTheInstallDirectory) {
  const std::string outside = root_ / "/outside";
  const std::string victim = outside + "/victim";
  struct Case {
    const char* name;
    std::vector<std::string> tarArguments;  // after "-cf <module>"
    bool succeeds;
  };
  const std::string staging = root_ / "/staging";
  const Case cases[] = {
      {"member with ..",
       {"-C", staging, "morvekd.new", "--transform", "s,^extra,../../outside/victim,", "extra"},
       false},
      {"absolute member", {"-P", "-C", staging, "morvekd.new", victim}, true},
      {"link named loader.config", {"-C", staging, "morvekd.new", "loader.config"}, true},
      {"link named oldloader.config", {"-C", staging, "morvekd.new", "oldloader.config"}, true},
      // Read as the previous configuration after the sensor was unloaded: it must not wait for a writer.
      {"FIFO named loader.config", {"-C", staging, "morvekd.new", "-C", staging + "/fifo", "loader.config"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "/Library/QV");
    fs::remove_all(staging);
    ToolTest::WriteFile(victim, "victim");
    ToolTest::WriteFile(Qv("QVDaemon"), "old daemon", true);
    ToolTest::WriteFile(Qv("morvekd"), "old morvekd", true);
    ToolTest::WriteFile(Qv("loader.config"), "/Library/QV/ECB6.module");
    ToolTest::WriteFile(Qv("ECB7.module"), "bundle");
    ToolTest::WriteFile(Qv("QvDaemon7.module"), "new daemon", true);
    ToolTest::WriteFile(staging + "/morvekd.new", "new morvekd", true);
    ToolTest::WriteFile(staging + "/extra", "escaped");
    fs::create_symlink(victim, staging + "/loader.config");
    fs::create_symlink(victim, staging + "/oldloader.config");
    fs::create_directories(staging + "/fifo");
    ASSERT_EQ(::mkfifo((staging + "/fifo/loader.config").c_str(), 0600), 0);
    std::vector<std::string> tar{"tar", "-cf", Qv("QvScripts7.module")};
    tar.insert(tar.end(), c.tarArguments.begin(), c.tarArguments.end());
    ASSERT_TRUE(Platform::Process::Run(tar)->Succeeded());

    auto result = Run({"7"});
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? *result : result.error().description());
    EXPECT_EQ(ToolTest::ReadFile(victim), "victim");
    EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd") && root_.JobLoaded("com.quorvantine.userdaemon"));
    if (c.succeeds) {
      EXPECT_EQ(ToolTest::ReadFile(Qv("loader.config")), std::string("/Library/QV/ECB7.module") + '\0');
      EXPECT_FALSE(fs::is_symlink(Qv("loader.config")));
    }
  }
}

// tar writes a member through a folder link already in place (one an archive makes itself it sets
// aside until the end), so one module can leave a link to a folder outside and the next write through
// it. Each unpacking finds no link that an earlier one left, at any depth.
TEST_F(ApplyUpdate, AFolderLinkAnEarlierModuleLeftIsNotWrittenThrough) {
  const std::string outside = root_ / "/outside";
  const std::string staging = root_ / "/staging";
  for (const std::string link : {"keys", "scripts/keys"}) {
    SCOPED_TRACE(link);
    StartAfresh();
    fs::remove_all(outside);
    fs::create_directories(outside);
    MakeModules("6");
    fs::create_symlink(outside, staging + "/" + link);
    ASSERT_TRUE(
        Platform::Process::Run({"tar", "-cf", Qv("QvScripts6.module"), "-C", staging, "morvekd.new", "scripts", link})
            ->Succeeded());
    ASSERT_TRUE(Run({"6"}).has_value());
    ASSERT_TRUE(fs::is_symlink(Qv(link))) << "the arrangement failed";
    fs::remove(staging + "/" + link);
    MakeModules("7");
    ToolTest::WriteFile(staging + "/" + link + "/planted", "planted");
    ASSERT_TRUE(
        Platform::Process::Run({"tar", "-cf", Qv("QvScripts7.module"), "-C", staging, "morvekd.new", link + "/planted"})
            ->Succeeded());

    const auto result = Run({"7"});
    EXPECT_TRUE(result.has_value()) << result.error().description();
    EXPECT_FALSE(fs::exists(outside + "/planted")) << "written outside the install directory";
    EXPECT_EQ(ToolTest::ReadFile(Qv(link + "/planted")), "planted");
    EXPECT_TRUE(root_.JobLoaded("com.quorvantine.morvekd") && root_.JobLoaded("com.quorvantine.userdaemon"));
  }
}

// A scripts module whose loader.config is a hard-link member naming a root-only file of the install
// directory: tar makes loader.config a second name of that file, and the update renames it to
// oldloader.config and, as it lacks the terminator, would write it back with one appended. No file
// others may read ever holds that file's bytes.
TEST_F(ApplyUpdate, ALoaderConfigUnpackedAsASecondNameExposesNoRootOnlyFile) {
  const std::string staging = root_ / "/staging";
  ToolTest::WriteFile(Qv("simplestore.plist"), "secret");
  ASSERT_EQ(::chmod(Qv("simplestore.plist").c_str(), 0600), 0);
  MakeModules("7");
  ToolTest::WriteFile(staging + "/simplestore.plist", "staged");
  ASSERT_EQ(::link((staging + "/simplestore.plist").c_str(), (staging + "/loader.config").c_str()), 0);
  // Archived together, loader.config becomes a hard-link member; the linked-to member is then dropped,
  // so extracting links loader.config to the simplestore.plist already in place.
  ASSERT_TRUE(Platform::Process::Run({"tar", "-cf", Qv("QvScripts7.module"), "-C", staging, "morvekd.new",
                                      "simplestore.plist", "loader.config"})
                  ->Succeeded());
  ASSERT_TRUE(
      Platform::Process::Run({"tar", "--delete", "-f", Qv("QvScripts7.module"), "simplestore.plist"})->Succeeded());

  auto result = Run({"7"});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(ToolTest::ReadFile(Qv("simplestore.plist")), "secret");
  EXPECT_EQ(ToolTest::ReadFile(Qv("loader.config")), std::string("/Library/QV/ECB7.module") + '\0');
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "/Library/QV")) {
    if (!entry.is_regular_file() || (entry.status().permissions() & fs::perms::others_read) == fs::perms::none) {
      continue;
    }
    EXPECT_EQ(ToolTest::ReadFile(entry.path()).find("secret"), std::string::npos)
        << entry.path() << " is readable by others";
  }
}

TEST_F(ApplyUpdate, LoadFailureIsReportedInsteadOfTheSwapError) {
  ToolTest::WriteFile(Qv("Pkg7.module"), "package");
  ToolTest::WriteFile(root_ / "/var/qvstubs/installer/exit", "1");
  fs::remove(root_ / "/Library/LaunchDaemons/com.quorvantine.userdaemon.plist");
  auto result = Run({"7"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(),
            "Failed to bootstrap launch daemon service system/com.quorvantine.userdaemon");
}

TEST_F(ApplyUpdate, UnloadFailureTouchesNoFileAndLoadsNothing) {
  MakeModules("7");
  sensor_.SetGuardLocked(true);
  auto result = Run({"7"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "A maintenance token is required to unload. Specify one with -t.");
  EXPECT_TRUE(fs::exists(Qv("QvDaemon7.module")));
  EXPECT_EQ(ToolTest::ReadFile(Qv("QVDaemon")), "old daemon");
  EXPECT_TRUE(root_.LaunchctlCalls().empty());
}

TEST_F(ApplyUpdate, LegacyUpdateSwapsTheNewFilesIntoPlace) {
  ToolTest::WriteFile(Qv("QVDaemon.new"), "legacy daemon", true);
  ToolTest::WriteFile(Qv("morvekd.new"), "legacy morvekd", true);
  ToolTest::WriteFile(Qv("com.quorvantine.morvekd.plist"), "<plist>new</plist>");
  auto result = Run({});
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(*result, "Morvek sensor update applied successfully");
  EXPECT_EQ(ToolTest::ReadFile(Qv("QVDaemon")), "legacy daemon");
  EXPECT_EQ(ToolTest::ReadFile(Qv("morvekd")), "legacy morvekd");
  EXPECT_EQ(ToolTest::ReadFile(root_ / "/Library/LaunchDaemons/com.quorvantine.morvekd.plist"), "<plist>new</plist>");
  EXPECT_TRUE(Said("QVDaemon is updated"));
  EXPECT_TRUE(Said("morvekd is updated"));
  EXPECT_TRUE(Said("/Library/LaunchDaemons/com.quorvantine.morvekd.plist is updated"));
  EXPECT_FALSE(Said("Loaded new sensor"));
  EXPECT_EQ(Logged(QVMLogFlagDebug).front(), "Applying legacy sensor update");
}

}  // namespace
}  // namespace QvControlAgent

#pragma once
// A fixture for the commands that stop, remove or update the sensor: a temporary root with the
// launchctl, csrutil, kernel-extension, pkgutil and installer stubs and the real tar, the simulated
// sensor's sysctls (guard open, sensor loaded), a manual clock, and standard input replaced by a pipe
// when a test types a token.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Modules/QvControlAgent/Framework/Command.h"
#include "Modules/QvControlAgent/LaunchDaemons/LaunchDaemons.h"
#include "Platform/KernelSim/KextState.h"
#include "Platform/KernelSim/SensorSysctls.h"
#include "Tests/Modules/QvControlAgent/ToolTestSupport.h"

namespace ToolTest {

// Standard input reads `text` (then ends) until the object goes.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~ScopedStdin() {
    if (saved_ < 0) return;
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_ = -1;
};

class SensorRootTest : public LoggedTest {
 protected:
  static constexpr const char* kSensor = "com.quorvantine.sensor";

  void SetUp() override {
    LoggedTest::SetUp();
    root_.InstallLaunchctl();
    root_.InstallCsrutil();
    root_.SetCsrutilStatus("System Integrity Protection status: disabled.\n");
    ASSERT_TRUE(Platform::KernelSim::InstallKextTools(QV_BINARY_DIR "/Tools/Stubs/Kext/qvkexttool"));
    for (const char* stub : {"pkgutil", "installer"}) {
      std::filesystem::copy_file(QV_BINARY_DIR "/Tools/Stubs/" + std::string(stub) + "/" + stub,
                                 root_ / ("/usr/sbin/" + std::string(stub)));
    }
    std::filesystem::create_directories(root_ / "/usr/bin");
    std::filesystem::create_symlink(RealProgram("tar"), root_ / "/usr/bin/tar");
    std::filesystem::create_directories(root_ / "/Library/QV");
    for (const auto& daemon : QvControlAgent::LaunchDaemons::all()) {
      root_.AddPlist(daemon.servicePath);
      root_.MarkJobLoaded(daemon.serviceName);
    }
    SetKextLoaded(true);
    sensor_.SetGuardLocked(false);
    sensor_.SetMaintenanceToken("abc");
  }

  static std::string RealProgram(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      if (std::filesystem::exists(folder + name)) return folder + name;
    }
    return "/usr/bin/" + name;
  }

  void SetKextLoaded(bool loaded, bool failUnload = false) {
    auto state = Platform::KernelSim::KextState::Load();
    ASSERT_TRUE(state.has_value());
    if (loaded) {
      state->MarkLoaded(kSensor, "/Library/QV/kexts/Sensor.kext");
    } else {
      state->MarkUnloaded(kSensor);
    }
    if (failUnload) state->failUnload.insert(kSensor);
    ASSERT_TRUE(state->Save());
  }
  bool KextLoaded() const {
    auto state = Platform::KernelSim::KextState::Load();
    return state && state->IsLoaded(kSensor);
  }
  // The kernel-extension tools run so far, by name.
  std::vector<std::string> KextTools() const {
    std::vector<std::string> tools;
    for (const auto& call : Platform::KernelSim::ReadKextToolCalls()) tools.push_back(call.argv.at(0));
    return tools;
  }
  // Parses `arguments` with `command` and runs the action while the test advances the clock.
  QvControlAgent::Result<std::string> RunCommand(const QvControlAgent::Command& command,
                                                 const std::vector<std::string>& arguments) {
    auto action = command.parse(arguments);
    EXPECT_TRUE(action.has_value());
    QvControlAgent::Result<std::string> result = std::string();
    RunAdvancing(clock_, Platform::TicksFromSeconds(1), [&] { result = (*action)->run(); });
    return result;
  }
  bool JobsLoaded() const {
    return root_.JobLoaded("com.quorvantine.morvekd") || root_.JobLoaded("com.quorvantine.userdaemon");
  }
  std::vector<std::string> StubCalls(const std::string& stub) const {
    return Lines(ReadFile(root_ / ("/var/qvstubs/" + stub + "/calls")));
  }

  ToolRoot root_;
  Platform::ManualClock clock_;
  Platform::ScopedCurrentClock scoped_{clock_};
  Platform::KernelSim::SensorSysctls sensor_;
};

}  // namespace ToolTest

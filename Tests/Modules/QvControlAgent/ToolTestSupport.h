#pragma once
// What the control tool's tests share: a temporary root with the launchctl and csrutil stubs, a
// recording wrapper around the real sqlite3 and a policy database; the tool's log lines recorded; and
// running an operation that pauses on a manual clock while the test advances it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Clock/Clock.h"
#include "Platform/Process/Process.h"
#include "Tests/CoreUtils/LoggingTestSupport.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace ToolTest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A command line for a test's trace: each argument in brackets.
inline std::string CommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) line += "[" + argument + "]";
  return line;
}

// A temporary root prefix laid out as the tool expects it.
class ToolRoot {
 public:
  const std::string& path() const { return root_.path(); }
  std::string operator/(const std::string& relative) const { return root_.path() + relative; }

  void InstallLaunchctl() const {
    std::filesystem::create_directories(*this / "/bin");
    std::filesystem::copy_file(QV_BINARY_DIR "/Tools/Stubs/launchctl/launchctl", *this / "/bin/launchctl");
  }
  void InstallCsrutil() const {
    std::filesystem::create_directories(*this / "/usr/bin");
    std::filesystem::copy_file(QV_BINARY_DIR "/Tools/Stubs/csrutil/csrutil", *this / "/usr/bin/csrutil");
  }
  // The real sqlite3 behind a wrapper that records each query (its second argument).
  void InstallRecordingSqlite() const {
    WriteFile(*this / "/usr/bin/sqlite3",
              "#!/bin/sh\nprintf '%s\\n' \"$2\" >>'" + (*this / "/sqlite3.queries") + "'\nexec sqlite3 \"$@\"\n", true);
  }
  std::vector<std::string> SqliteQueries() const { return Lines(ReadFile(*this / "/sqlite3.queries")); }

  // The launchd property list of a job (the stub loads jobs whose file exists).
  void AddPlist(const std::string& servicePath) const { WriteFile(*this / servicePath, "<plist/>\n"); }
  void SetLaunchctlAnswers(const std::vector<std::string>& answers) const {
    std::string text;
    for (const auto& answer : answers) text += answer + "\n";
    WriteFile(*this / "/var/qvstubs/launchctl/answers", text);
  }
  void MarkJobLoaded(const std::string& label) const {
    WriteFile(*this / ("/var/qvstubs/launchctl/jobs/" + label), "");
  }
  bool JobLoaded(const std::string& label) const {
    return std::filesystem::exists(*this / ("/var/qvstubs/launchctl/jobs/" + label));
  }
  std::vector<std::string> LaunchctlCalls() const { return Lines(ReadFile(*this / "/var/qvstubs/launchctl/calls")); }
  void SetCsrutilStatus(const std::string& text) const { WriteFile(*this / "/var/qvstubs/csrutil/status", text); }
  std::vector<std::string> CsrutilCalls() const { return Lines(ReadFile(*this / "/var/qvstubs/csrutil/calls")); }
  // The sysdiagnose and open stubs at /usr/bin, the sysctl stand-in at /usr/sbin/sysctl; the real tar at
  // /usr/bin/tar and ls at /bin/ls.
  void InstallDiagnoseTools() const {
    std::filesystem::create_directories(*this / "/usr/bin");
    std::filesystem::create_directories(*this / "/usr/sbin");
    std::filesystem::create_directories(*this / "/bin");
    std::filesystem::copy_file(QV_BINARY_DIR "/Tools/Stubs/sysctl/qvsysctl", *this / "/usr/sbin/sysctl");
    for (const char* stub : {"sysdiagnose", "open"}) {
      std::filesystem::copy_file(std::string(QV_BINARY_DIR "/Tools/Stubs/") + stub + "/" + stub,
                                 *this / (std::string("/usr/bin/") + stub));
    }
    WriteFile(*this / "/usr/bin/tar", "#!/bin/sh\nexec tar \"$@\"\n", true);
    WriteFile(*this / "/bin/ls", "#!/bin/sh\nexec ls \"$@\"\n", true);
  }
  // A stub's recorded calls, and the status it answers from now on.
  std::vector<std::string> StubCalls(const std::string& stub) const {
    return Lines(ReadFile(*this / ("/var/qvstubs/" + stub + "/calls")));
  }
  void SetStubStatus(const std::string& stub, int status) const {
    WriteFile(*this / ("/var/qvstubs/" + stub + "/status"), std::to_string(status) + "\n");
  }

  // The kernel-extension policy database with both tables, then `rows` (SQL statements).
  void MakePolicyDatabase(const std::string& rows) const {
    const std::string folder = *this / "/var/db/SystemPolicyConfiguration";
    std::filesystem::create_directories(folder);
    auto made = Platform::Process::Run({"sqlite3", folder + "/KextPolicy",
                                        "create table kext_policy_mdm (team_id text, bundle_id text, allowed integer);"
                                        "create table kext_policy (team_id text, bundle_id text, allowed integer);" +
                                            rows});
    ASSERT_TRUE(made.has_value() && made->Succeeded()) << (made ? made->standardError : made.error().message);
  }

 private:
  TemporaryRoot root_;
};

struct Outcome {
  std::string standardOutput;
  std::string standardError;
  int status = -1;
};

inline constexpr const char* kTool = QV_BINARY_DIR "/Modules/QvControlAgent/morvekctl";

// Runs the tool with QV_ROOT set to `root` and `environment` added (through env, by name: an absolute
// program path would be placed under the test's own root prefix).
inline Outcome RunTool(const ToolRoot& root, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv{"env", "QV_ROOT=" + root.path()};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.emplace_back(kTool);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Platform::Process::Options options;
  options.timeoutTicks = Platform::TicksFromSeconds(60);
  auto result = Platform::Process::Run(argv, options);
  if (!result) {
    ADD_FAILURE() << result.error().message;
    return {};
  }
  EXPECT_TRUE(result->Exited());
  return Outcome{result->standardOutput, result->standardError, result->exitStatus};
}

// Runs `operation` on a thread of its own; each time it parks on `clock` the test advances the clock
// by `step`. Returns the number of advances once the operation has returned (bounded in real time).
template <class Operation>
int RunAdvancing(Platform::ManualClock& clock, std::uint64_t step, Operation operation) {
  auto done = std::async(std::launch::async, std::move(operation));
  int advances = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the operation did not end";
      break;
    }
    if (clock.WaitForWaitersFor(1, 20)) {
      clock.Advance(step);
      ++advances;
    }
  }
  done.get();
  return advances;
}

// A fixture whose log lines are recorded (the shared logger is reset around each test).
class LoggedTest : public SharedLoggingFixture {
 protected:
  void SetUp() override {
    SharedLoggingFixture::SetUp();
    QVMLogging::addLogger(recorder_);
  }
  // The texts logged so far at `level`.
  std::vector<std::string> Logged(QVMLogFlagOptions level) const {
    QVMLogging::flush();
    std::vector<std::string> texts;
    for (const auto& line : recorder_->Lines()) {
      if (line.flags == level) texts.push_back(line.text);
    }
    return texts;
  }
  std::shared_ptr<RecordingLogger> recorder_ = std::make_shared<RecordingLogger>();
};

}  // namespace ToolTest

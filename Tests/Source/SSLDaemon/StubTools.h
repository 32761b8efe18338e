#pragma once
// The recording stand-ins the daemon's start-up and unload run, placed under the current root: the
// launchctl stub and a control tool that notes each call with its process id and session id.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Root/Root.h"

namespace StubTools {

inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// /bin/launchctl, answering the given statuses in order (none: behave normally).
inline void InstallLaunchctl(const std::vector<int>& answers = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(Platform::SystemPath("/bin"));
  fs::copy_file(QV_BINARY_DIR "/Tools/Stubs/launchctl/launchctl", Platform::SystemPath("/bin/launchctl"),
                fs::copy_options::overwrite_existing);
  fs::create_directories(Platform::SystemPath("/var/qvstubs/launchctl"));
  std::ofstream out(Platform::SystemPath("/var/qvstubs/launchctl/answers"));
  for (const int answer : answers) out << answer << "\n";
}
inline std::vector<std::string> LaunchctlCalls() {
  return Lines(Platform::SystemPath("/var/qvstubs/launchctl/calls"));
}

// /Library/QV/morvekctl: appends "<pid> <session id> <arguments>" to var/qvstubs/morvekctl/calls.
inline void InstallRecordingMorvekctl() {
  namespace fs = std::filesystem;
  const std::string path = Platform::SystemPath("/Library/QV/morvekctl");
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n"
                         "root=$(cd \"$(dirname \"$0\")/../..\" && pwd)\n"
                         "mkdir -p \"$root/var/qvstubs/morvekctl\"\n"
                         "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                         "echo \"$$ $sid $*\" >>\"$root/var/qvstubs/morvekctl/calls\"\n";
  ::chmod(path.c_str(), 0755);
}
inline std::vector<std::string> MorvekctlCalls() {
  return Lines(Platform::SystemPath("/var/qvstubs/morvekctl/calls"));
}

}  // namespace StubTools

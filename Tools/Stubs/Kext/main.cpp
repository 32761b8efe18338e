// qvkexttool: the recording stub of the kernel-extension tools. Installed (copied) as
// /usr/sbin/kextstat, /sbin/kextload and /sbin/kextunload under a root, it acts as the tool whose name
// it runs under, over the state file of Platform/KernelSim/KextState.h, and records the call.
//
// The root is QV_ROOT when set, else the folder it is installed under (its own path without the tool's
// place), so that programs started with the caller's environment find the same state as the test.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/KernelSim/KextState.h"
#include "Tools/Stubs/InstalledRoot.h"

int main(int argc, char** argv) {
  const std::string_view name = argc > 0 ? std::string_view(argv[0]) : std::string_view();
  const std::string tool(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
  Stubs::UseInstalledRoot({"/usr/sbin/kextstat", "/sbin/kextload", "/sbin/kextunload"});
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto outcome = Platform::KernelSim::RunKextTool(tool, arguments);
  std::fputs(outcome.standardOutput.c_str(), stdout);
  std::fputs(outcome.standardError.c_str(), stderr);
  return outcome.exitStatus;
}
